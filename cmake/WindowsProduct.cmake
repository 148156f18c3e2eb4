# Windows (mingw-w64) products: each DLL and program of the product carries a version resource of
# its own (product chconfigi, the project's version, its own file name); the thread library that is
# linked in whole comes without the version resource it would otherwise bring along (which made every
# file say it was "POSIX WinThreads for Windows"); and the notices of the runtime libraries linked
# into every DLL and program are installed with them. Release DLLs and programs have separate debug
# files, so that their crash reports can be symbolised.

# chconfigi_version_resource(TARGET target DESCRIPTION text)
function(chconfigi_version_resource)
  cmake_parse_arguments(R "" "TARGET;DESCRIPTION" "" ${ARGN})
  if(NOT WIN32)
    return()
  endif()
  get_target_property(type ${R_TARGET} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(CHCONFIGI_RC_FILETYPE VFT_APP)
  elseif(type STREQUAL "SHARED_LIBRARY")
    set(CHCONFIGI_RC_FILETYPE VFT_DLL)
  else()
    return()  # a static library is part of the program that links it
  endif()
  set(CHCONFIGI_RC_DESCRIPTION "${R_DESCRIPTION}")
  set(CHCONFIGI_RC_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  set(template ${PROJECT_SOURCE_DIR}/cmake/version.rc.in)
  set(configured ${CMAKE_CURRENT_BINARY_DIR}/${R_TARGET}-version.rc.in)
  configure_file(${template} ${configured} @ONLY)
  # The file's own name comes from the target (a generator expression: known at generation time).
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${R_TARGET}-version.rc INPUT ${configured})
  target_sources(${R_TARGET} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${R_TARGET}-version.rc)
endfunction()

# libwinpthread.a without its version resource (version.o), copied into the build tree at configure
# time; the directory to put first on the library path.
function(chconfigi_winpthread_without_resource out_dir)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libwinpthread.a
    OUTPUT_VARIABLE archive OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT EXISTS "${archive}")
    message(FATAL_ERROR "libwinpthread.a not found by ${CMAKE_CXX_COMPILER}")
  endif()
  set(dir ${PROJECT_BINARY_DIR}/winpthread)
  file(MAKE_DIRECTORY ${dir})
  file(COPY_FILE ${archive} ${dir}/libwinpthread.a ONLY_IF_DIFFERENT)
  execute_process(COMMAND ${CMAKE_AR} t ${dir}/libwinpthread.a OUTPUT_VARIABLE members)
  if(members MATCHES "(^|\n)version\\.o(\n|$)")
    execute_process(COMMAND ${CMAKE_AR} d ${dir}/libwinpthread.a version.o RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "cannot remove the version resource from ${dir}/libwinpthread.a")
    endif()
  endif()
  set(${out_dir} ${dir} PARENT_SCOPE)
endfunction()

# The notices of mingw-w64's runtime libraries that every DLL and program links statically
# (winpthreads; libstdc++ and libgcc), installed with the runtime files into share/doc/chconfigi,
# from the Debian packages that the cross build uses, with a README saying what applies to what.
function(chconfigi_install_windows_notices)
  set(dir ${CMAKE_INSTALL_DATADIR}/doc/chconfigi)
  set(sources
    "/usr/share/doc/mingw-w64-x86-64-dev/copyright|mingw-w64-runtime-copyright.txt|mingw-w64-x86-64-dev"
    "/usr/share/doc/gcc-mingw-w64-base/copyright|gcc-runtime-copyright.txt|gcc-mingw-w64-base"
    "/usr/share/common-licenses/GPL-3|GPL-3.txt|base-files")
  foreach(entry ${sources})
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 source)
    list(GET parts 1 name)
    list(GET parts 2 package)
    if(NOT EXISTS ${source})
      message(FATAL_ERROR "${source} not found: the Windows build installs it as a notice (Debian package ${package})")
    endif()
    install(FILES ${source} DESTINATION ${dir} RENAME ${name} COMPONENT runtime)
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/windows-runtime-notices.txt DESTINATION ${dir}
    RENAME THIRD-PARTY-NOTICES.txt COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${dir} RENAME LICENSE.txt COMPONENT runtime)
endfunction()

# chconfigi_windows_debug_file(TARGET target DESTINATION dir): a Release DLL or program of the mingw
# build is linked with its debug information, which then moves to <file>.debug beside it; the file
# is stripped as much as one linked with -s (its version resource stays) and names that debug file
# in a .gnu_debuglink section. The debug file is installed in the component `debug`, into
# <dir>/.debug, where gdb looks for it next to the file.
function(chconfigi_windows_debug_file)
  cmake_parse_arguments(D "" "TARGET;DESTINATION" "" ${ARGN})
  if(NOT MINGW OR NOT CHCONFIGI_RELEASE_DEBUG_INFO OR NOT CMAKE_BUILD_TYPE STREQUAL "Release")
    return()
  endif()
  get_target_property(type ${D_TARGET} TYPE)
  if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY)$")
    return()
  endif()
  set_property(TARGET ${D_TARGET} PROPERTY CHCONFIGI_DEBUG_FILE ON)
  set(file $<TARGET_FILE_NAME:${D_TARGET}>)
  add_custom_command(TARGET ${D_TARGET} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug ${file} ${file}.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all ${file}
    COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=${file}.debug ${file}
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${D_TARGET}> VERBATIM)
  install(FILES $<TARGET_FILE:${D_TARGET}>.debug DESTINATION ${D_DESTINATION}/.debug COMPONENT debug)
endfunction()
