# Man pages, written in roff beside their program (tools/qorctl/qorctl.1).
#
#   doved_add_man_pages(PAGE... [PROGRAM target])
#
# Each PAGE's section is its last extension (qorctl.1, doved-gateway.8,
# gateway.toml.5). The page is copied into build/man/ with @VERSION@ set to
# the project's version, compressed as Debian ships pages (gzip -9n) and
# installed under share/man/man<section>/. With the tests, groff must
# render it without a warning, and with PROGRAM every long option, and
# every sub-command, that `target --help` lists must be in the page.
set(DOVED_MAN_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/man_page.cmake)

function(doved_add_man_pages)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "PROGRAM" "")
  foreach(page IN LISTS arg_UNPARSED_ARGUMENTS)
    get_filename_component(source ${page} ABSOLUTE)
    get_filename_component(name ${page} NAME)
    if(NOT name MATCHES "\\.([1-8])$")
      message(FATAL_ERROR "man page ${page}: the name must end in its section, .1 to .8")
    endif()
    set(section ${CMAKE_MATCH_1})
    set(built ${PROJECT_BINARY_DIR}/man/${name})
    add_custom_command(OUTPUT ${built} ${built}.gz
      COMMAND ${CMAKE_COMMAND} -DSOURCE=${source} -DOUTPUT=${built} -DVERSION=${PROJECT_VERSION}
              -P ${DOVED_MAN_SCRIPT}
      COMMAND gzip -9nkf ${built}
      DEPENDS ${source} ${DOVED_MAN_SCRIPT}
      COMMENT "Man page ${name}"
      VERBATIM)
    add_custom_target(man-${name} ALL DEPENDS ${built}.gz)
    install(FILES ${built}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})

    if(DOVED_TESTS)
      set(program)
      if(arg_PROGRAM)
        set(program $<TARGET_FILE:${arg_PROGRAM}>)
      endif()
      add_test(NAME man.${name}
               COMMAND bash ${PROJECT_SOURCE_DIR}/tests/man/check_page.sh ${built} ${program})
      set_tests_properties(man.${name} PROPERTIES SKIP_RETURN_CODE 77)
    endif()
  endforeach()
endfunction()
