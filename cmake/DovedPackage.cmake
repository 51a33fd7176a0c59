# The Debian package. In a build tree, `cpack -G DEB` (or plain `cpack`)
# makes doved_<version>_<arch>.deb of everything `cmake --install` puts in
# place: one package, no components, so an install() rule anywhere in the
# tree is in it with no change here. dpkg-shlibdeps works out the Depends
# from the libraries that the programs link (libc6, libstdc++6, and e.g.
# libmosquitto1 once a program links libmosquitto).
#
# Configure the tree with -DCMAKE_INSTALL_PREFIX=/usr to build the package:
# GNUInstallDirs then puts the libraries in Debian's multiarch folder
# (lib/x86_64-linux-gnu) and CMAKE_INSTALL_FULL_SYSCONFDIR is /etc.
#
# What a part of the tree adds to the package beyond its install() rules,
# from its own CMakeLists.txt (this file is included after all of them):
#   Debian packages it needs at run time that no program links:
#     set_property(GLOBAL APPEND PROPERTY DOVED_DEB_DEPENDS "adduser")
#   configuration files that dpkg keeps when the package is removed (and
#   asks about when they were changed), as absolute installed paths:
#     set_property(GLOBAL APPEND PROPERTY DOVED_DEB_CONFFILES /etc/doved/doved-gateway.toml)
#   maintainer scripts (postinst, prerm, postrm), each a file of that name:
#     set_property(GLOBAL APPEND PROPERTY DOVED_DEB_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/postinst)
# scripts/test-package.sh builds, installs, checks and removes the package.

install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(DOVED_PACKAGE_CONTACT "DOVED developers <doved@localhost>" CACHE STRING
    "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME doved)
set(CPACK_PACKAGE_VENDOR "DOVED developers")
set(CPACK_PACKAGE_CONTACT "${DOVED_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "DUPLINE fieldbus driver over OPTOLINK, with qorctl, optolink-sim and an MQTT gateway")
# Lines under 80 characters, as Debian's control files want them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "DOVED is a communication driver through which a host process-control"
  "application exchanges process values with an Electromatic DUPLINE fieldbus"
  "installation, reached through an OPTOLINK interface on a serial port."
  "The package holds the driver (libdoved.so, loaded by the host, one entry"
  "point QorMain), the host runtime (libqorhost.so), their headers and"
  "doved.pc, qorctl (a command-line host that reads, writes, scans and"
  "watches gates), optolink-sim (a station simulator) and doved-gateway"
  "(the gates in MQTT, with a systemd unit), with their man pages.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # doved_5.33.1_amd64.deb
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

get_property(doved_deb_depends GLOBAL PROPERTY DOVED_DEB_DEPENDS)
list(REMOVE_DUPLICATES doved_deb_depends)
list(JOIN doved_deb_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)

# ldconfig runs once the libraries are in place or gone: through a dpkg
# trigger, which stays when a part brings its own postinst or postrm (CPack
# then drops the ones it writes to call ldconfig).
set(doved_deb_control_extra ${PROJECT_SOURCE_DIR}/packaging/triggers)
get_property(doved_deb_conffiles GLOBAL PROPERTY DOVED_DEB_CONFFILES)
if(doved_deb_conffiles)
  list(JOIN doved_deb_conffiles "\n" doved_deb_conffiles_text)
  file(WRITE ${PROJECT_BINARY_DIR}/packaging/conffiles "${doved_deb_conffiles_text}\n")
  list(APPEND doved_deb_control_extra ${PROJECT_BINARY_DIR}/packaging/conffiles)
endif()
get_property(doved_deb_scripts GLOBAL PROPERTY DOVED_DEB_CONTROL_EXTRA)
list(APPEND doved_deb_control_extra ${doved_deb_scripts})
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${doved_deb_control_extra}")

include(CPack)
