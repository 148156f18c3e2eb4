# Run by `cmake --install` for a -dbgsym component: writes the debug information of the binary
# CHCONFIGI_DEBUG_BINARY to <prefix>/lib/debug/.build-id/xx/yyyy.debug, named after the binary's
# build ID, where gdb and debuginfod look for it. The binary itself is installed stripped.
execute_process(COMMAND "${CHCONFIGI_READELF}" -n "${CHCONFIGI_DEBUG_BINARY}"
  OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "${CHCONFIGI_DEBUG_BINARY} has no build ID (link with -Wl,--build-id)")
endif()
set(file "${CMAKE_INSTALL_PREFIX}/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug")
message(STATUS "Installing: $ENV{DESTDIR}${file}")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/debug/.build-id/${CMAKE_MATCH_1}")
execute_process(COMMAND "${CHCONFIGI_OBJCOPY}" --only-keep-debug --compress-debug-sections
  "${CHCONFIGI_DEBUG_BINARY}" "$ENV{DESTDIR}${file}" COMMAND_ERROR_IS_FATAL ANY)
file(CHMOD "$ENV{DESTDIR}${file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${file}")
