# Copies the man page SOURCE to OUTPUT with @VERSION@ replaced by VERSION.
# Not configure_file: a page may hold frames such as s@E@@B@e.
cmake_minimum_required(VERSION 3.25)
file(READ ${SOURCE} text)
string(REPLACE "@VERSION@" "${VERSION}" text "${text}")
file(WRITE ${OUTPUT} "${text}")
