# chconfigi_host_headers(TARGET FOLDER/HEADER DEBIAN-PACKAGE): a cross build finds no package of the
# build machine, but CLI11 and nlohmann-json are header-only: TARGET becomes an interface target (for
# the whole project) that puts only that header folder of /usr/include on the include path, never the
# build machine's /usr/include as a whole. Nothing happens when TARGET exists (the package was found).
function(chconfigi_host_headers target folder package)
  if(TARGET ${target})
    return()
  endif()
  find_path(${package}_HOST_DIR ${folder} PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH)
  if(NOT ${package}_HOST_DIR)
    message(FATAL_ERROR "${folder} not found: install Debian's ${package} (scripts/install-deps)")
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/host-include)
  file(MAKE_DIRECTORY ${dir})
  get_filename_component(top ${folder} DIRECTORY)
  file(CREATE_LINK ${${package}_HOST_DIR}/${top} ${dir}/${top} SYMBOLIC)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${dir})
endfunction()
