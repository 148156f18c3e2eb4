# chconfigi_exported_library(TARGET target EXPORTS file STATIC_DEFINE macro DESCRIPTION text)
# What every installed library of the project carries: the language level its public headers need,
# a versioned SONAME (libX.so.1 with the usual links), only its own API in the dynamic symbol table
# (a linker version script, so that no Asio or standard-library instantiation becomes part of the
# ABI), when built static, the macro that tells its headers not to use DLL import/export, and on
# Windows a version resource of its own and a separate debug file.
function(chconfigi_exported_library)
  cmake_parse_arguments(L "" "TARGET;EXPORTS;STATIC_DEFINE;DESCRIPTION" "" ${ARGN})
  chconfigi_version_resource(TARGET ${L_TARGET} DESCRIPTION "${L_DESCRIPTION}")
  chconfigi_windows_debug_file(TARGET ${L_TARGET} DESTINATION ${CMAKE_INSTALL_BINDIR})
  target_compile_features(${L_TARGET} PUBLIC cxx_std_20)
  set_target_properties(${L_TARGET} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  get_target_property(type ${L_TARGET} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    target_compile_definitions(${L_TARGET} PUBLIC ${L_STATIC_DEFINE})
  elseif(NOT WIN32 AND NOT APPLE)
    target_link_options(${L_TARGET} PRIVATE "LINKER:--version-script=${L_EXPORTS}")
    set_property(TARGET ${L_TARGET} APPEND PROPERTY LINK_DEPENDS ${L_EXPORTS})
  endif()
endfunction()
