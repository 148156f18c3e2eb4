# Writes the symbols and shlibs control files of a library package into OUT (a folder), from the
# built library: cmake -DLIBRARY=... -DSONAME=libX.so.1 -DPACKAGE=libX1 -DVERSION=1.0.0
#   -DDEV_PACKAGE=libchconfigi-dev -DGENSYMBOLS=dpkg-gensymbols -DOUT=... -P symbols.cmake
# Every exported symbol gets VERSION, so a program built against VERSION depends on at least that.
file(MAKE_DIRECTORY "${OUT}")
execute_process(COMMAND "${GENSYMBOLS}" -q -p${PACKAGE} -v${VERSION} -e${LIBRARY} -O${OUT}/symbols.new
  WORKING_DIRECTORY "${OUT}" COMMAND_ERROR_IS_FATAL ANY)
file(STRINGS "${OUT}/symbols.new" lines)
file(REMOVE "${OUT}/symbols.new")
list(POP_FRONT lines first)
if(NOT first STREQUAL "${SONAME} ${PACKAGE} #MINVER#")
  message(FATAL_ERROR "dpkg-gensymbols wrote '${first}' for ${LIBRARY}, not '${SONAME} ${PACKAGE} #MINVER#'")
endif()
# The field tells dpkg-shlibdeps which development package a build of a dependent package used.
list(PREPEND lines "${first}" "* Build-Depends-Package: ${DEV_PACKAGE}")
list(JOIN lines "\n" text)
file(WRITE "${OUT}/symbols" "${text}\n")
string(REGEX MATCH "^(.*)\\.so\\.(.*)$" _ "${SONAME}")
file(WRITE "${OUT}/shlibs" "${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${PACKAGE} (>= ${VERSION})\n")
