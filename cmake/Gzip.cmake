# Files that Debian policy wants compressed (man pages, changelogs) are compressed by the build with
# gzip -9n: the most compression, and no name or time in the file, so that builds give the same bytes.
find_program(CHCONFIGI_GZIP gzip)

# chconfigi_gzip(SOURCE NAME OUT): a build step writes SOURCE compressed to <binary dir>/gz/NAME.gz
# and OUT names that file; without gzip on the build machine OUT is empty.
function(chconfigi_gzip source name out)
  if(NOT CHCONFIGI_GZIP)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  set(copy ${CMAKE_CURRENT_BINARY_DIR}/gz/${name})
  add_custom_command(OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
    COMMAND ${CHCONFIGI_GZIP} -9nf ${copy}
    DEPENDS ${source} VERBATIM)
  string(MAKE_C_IDENTIFIER "${CMAKE_CURRENT_BINARY_DIR}/gz/${name}" target)
  string(MD5 target ${target})
  add_custom_target(gzip_${target} ALL DEPENDS ${copy}.gz)
  set(${out} ${copy}.gz PARENT_SCOPE)
endfunction()

# chconfigi_install_manpage(PAGE): installs the man page PAGE (name.section, beside the calling
# CMakeLists.txt) into man<section>, compressed where gzip is found (man reads either).
function(chconfigi_install_manpage page)
  string(REGEX MATCH "[^.]+$" section ${page})
  chconfigi_gzip(${CMAKE_CURRENT_SOURCE_DIR}/${page} ${page} compressed)
  if(NOT compressed)
    set(compressed ${CMAKE_CURRENT_SOURCE_DIR}/${page})
  endif()
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()
