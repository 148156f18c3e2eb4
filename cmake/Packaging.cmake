# What `cmake --install` and `cpack -G DEB` deliver. Each shared library is a component of its own
# and a Debian package named after its SONAME (a hyphen after a name that ends in a digit):
#   libdustrace   libdustrace.so.1                                       -> libdustrace1
#   libipc2       libipc2.so.1                                           -> libipc2-1
#   libchconfigi  libchconfigi.so.1                                      -> libchconfigi1
#   development   headers, .so links, CMake package, pkg-config file, documentation -> libchconfigi-dev
#   tools         the chconfigi tool, its man page, completion, example session      -> chconfigi-tools
# Packages hold the libraries and the tool stripped; their debug information goes to <package>-dbgsym
# (components <component>-debug, which only packaging installs).

# CMake package: find_package(chconfigi CONFIG) gives chconfigi::chconfigi, chconfigi::ipc2, chconfigi::dustrace.
include(CMakePackageConfigHelpers)
set(CHCONFIGI_STATIC_OPENSSL OFF)
if(NOT BUILD_SHARED_LIBS AND IPC2_WITH_TLS)
  set(CHCONFIGI_STATIC_OPENSSL ON)
endif()
set(CHCONFIGI_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/chconfigi)
install(EXPORT chconfigiTargets NAMESPACE chconfigi:: DESTINATION ${CHCONFIGI_CMAKE_DIR} COMPONENT development)
configure_package_config_file(cmake/chconfigiConfig.cmake.in ${PROJECT_BINARY_DIR}/chconfigiConfig.cmake
  INSTALL_DESTINATION ${CHCONFIGI_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/chconfigiConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/chconfigiConfig.cmake ${PROJECT_BINARY_DIR}/chconfigiConfigVersion.cmake
  DESTINATION ${CHCONFIGI_CMAKE_DIR} COMPONENT development)

# pkg-config file, relocatable like the CMake package: the prefix is found from the file's own place.
set(CHCONFIGI_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH CHCONFIGI_PC_TO_PREFIX /root/${CHCONFIGI_PC_DIR} /root)
string(REGEX REPLACE "/$" "" CHCONFIGI_PC_TO_PREFIX "${CHCONFIGI_PC_TO_PREFIX}")
set(CHCONFIGI_PC_CFLAGS "")
set(CHCONFIGI_PC_LIBS_PRIVATE "-pthread")
if(NOT BUILD_SHARED_LIBS)
  set(CHCONFIGI_PC_CFLAGS " -DCHCONFIGI_STATIC -DIPC2_STATIC -DDUSTRACE_STATIC")
endif()
# A static libipc2 needs OpenSSL linked into the program (a shared one links it itself).
set(CHCONFIGI_PC_REQUIRES_PRIVATE "")
if(CHCONFIGI_STATIC_OPENSSL)
  set(CHCONFIGI_PC_REQUIRES_PRIVATE "Requires.private: openssl >= 1.1.1")
endif()
if(WIN32)
  string(APPEND CHCONFIGI_PC_LIBS_PRIVATE " -lws2_32 -lmswsock")
endif()
configure_file(cmake/chconfigi.pc.in ${PROJECT_BINARY_DIR}/chconfigi.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/chconfigi.pc DESTINATION ${CHCONFIGI_PC_DIR} COMPONENT development)

# The packages. The Debian revision is that of the newest entry of cmake/debian/changelog, which
# must be an entry for this version: a new version gets its entry there (and in CHANGELOG.md).
file(STRINGS cmake/debian/changelog.in CHCONFIGI_DEB_NEWEST LIMIT_COUNT 1)
if(NOT CHCONFIGI_DEB_NEWEST MATCHES "^chconfigi \\(${PROJECT_VERSION}-([0-9]+)\\) ")
  message(FATAL_ERROR "cmake/debian/changelog.in starts with '${CHCONFIGI_DEB_NEWEST}', not with an entry for "
    "version ${PROJECT_VERSION}: add one")
endif()
set(CHCONFIGI_DEB_RELEASE ${CMAKE_MATCH_1})
set(CHCONFIGI_DEB_VERSION ${PROJECT_VERSION}-${CHCONFIGI_DEB_RELEASE})

# Whoever builds packages for others puts their own name and address here (by default those of
# DEBFULLNAME and DEBEMAIL, as Debian's own tools take them).
set(CHCONFIGI_DEB_MAINTAINER_DEFAULT "chconfigi developers <chconfigi-devel@example.org>")
if(DEFINED ENV{DEBEMAIL} AND DEFINED ENV{DEBFULLNAME})
  set(CHCONFIGI_DEB_MAINTAINER_DEFAULT "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
endif()
set(CHCONFIGI_DEB_MAINTAINER "${CHCONFIGI_DEB_MAINTAINER_DEFAULT}" CACHE STRING
  "Maintainer of the Debian packages, as \"Name <address>\"")

set(CHCONFIGI_DEB_LIBDUSTRACE libdustrace${PROJECT_VERSION_MAJOR})
set(CHCONFIGI_DEB_LIBIPC2 libipc2-${PROJECT_VERSION_MAJOR})
set(CHCONFIGI_DEB_LIBCHCONFIGI libchconfigi${PROJECT_VERSION_MAJOR})
set(CHCONFIGI_DEB_DEVELOPMENT libchconfigi-dev)
set(CHCONFIGI_DEB_TOOLS chconfigi-tools)
set(CHCONFIGI_DEB_LIBRARIES libdustrace libipc2 libchconfigi)
set(CHCONFIGI_DEB_DIR ${PROJECT_BINARY_DIR}/debian)

# Every package's /usr/share/doc/<package>: the licence as copyright, the Debian changelog, and the
# upstream changelog (Debian policy's name for it is changelog.gz).
configure_file(cmake/debian/changelog.in ${CHCONFIGI_DEB_DIR}/changelog.Debian @ONLY)
chconfigi_gzip(${CHCONFIGI_DEB_DIR}/changelog.Debian changelog.Debian CHCONFIGI_DEB_CHANGELOG)
chconfigi_gzip(${PROJECT_SOURCE_DIR}/CHANGELOG.md changelog CHCONFIGI_UPSTREAM_CHANGELOG)
function(chconfigi_package_docs component package)
  set(docdir ${CMAKE_INSTALL_DATADIR}/doc/${package})
  install(FILES LICENSE DESTINATION ${docdir} RENAME copyright COMPONENT ${component} ${ARGN})
  if(CHCONFIGI_DEB_CHANGELOG)
    install(FILES ${CHCONFIGI_UPSTREAM_CHANGELOG} DESTINATION ${docdir} COMPONENT ${component} ${ARGN})
    # The Debian changelog is the packages' own: only packaging installs it.
    install(FILES ${CHCONFIGI_DEB_CHANGELOG} DESTINATION ${docdir} COMPONENT ${component} EXCLUDE_FROM_ALL)
  endif()
endfunction()
foreach(component IN LISTS CHCONFIGI_DEB_LIBRARIES ITEMS development tools)
  string(TOUPPER ${component} upper)
  chconfigi_package_docs(${component} ${CHCONFIGI_DEB_${upper}})
endforeach()
# The user documentation goes with the development files.
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CHCONFIGI_DEB_DEVELOPMENT} COMPONENT development)
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CHCONFIGI_DEB_DEVELOPMENT}/docs
  COMPONENT development FILES_MATCHING PATTERN "*.md")

set(CPACK_PACKAGE_NAME chconfigi)
set(CPACK_PACKAGE_VENDOR "the chconfigi developers")
set(CPACK_PACKAGE_CONTACT "${CHCONFIGI_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "binding library of the contradiction configuration service")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CHCONFIGI_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# Installed files are stripped; the -dbgsym components hold what stripping removes.
set(CPACK_STRIP_FILES ON)
# Dependencies on system libraries come from dpkg-shlibdeps; it finds our own libraries in the build
# tree (and has no package for them: the dependencies among our packages are written below).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(CHCONFIGI_DEB_COMPONENTS ${CHCONFIGI_DEB_LIBRARIES} development tools)

string(JOIN "\n " CPACK_COMPONENT_LIBDUSTRACE_DESCRIPTION
  "trace facility of chconfigi - shared library"
  "The trace facility of the chconfigi binding library: entry traces and fatal"
  "reports, written to standard error or to a sink the program sets.")
string(JOIN "\n " CPACK_COMPONENT_LIBIPC2_DESCRIPTION
  "IPC runtime of chconfigi - shared library"
  "The IPC runtime of the chconfigi binding library: connections over Unix"
  "sockets, TCP and TLS with peer checks, message buffers, object tables and"
  "primitive encodings.")
string(JOIN "\n " CPACK_COMPONENT_LIBCHCONFIGI_DESCRIPTION
  "contradiction configuration service binding - shared library"
  "The client and server binding library of the contradiction configuration"
  "service: proxies, stubs and marshallers of IContradictionConfiguration."
  "It uses the IPC runtime (libipc2) and the trace facility (libdustrace).")
string(JOIN "\n " CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "contradiction configuration service binding - development files"
  "Headers, CMake package (find_package(chconfigi)), pkg-config file and user"
  "documentation of libchconfigi, libipc2 and libdustrace.")
string(JOIN "\n " CPACK_COMPONENT_TOOLS_DESCRIPTION
  "contradiction configuration service - command-line tool"
  "The chconfigi tool: a reference server that records sessions, a client that"
  "replays them, a recording proxy, a ping and a self-contained demo, with the"
  "bundled example session.")

# Exact versions among our own packages: they are built together from one source.
set(CPACK_DEBIAN_LIBDUSTRACE_PACKAGE_DEPENDS "")
set(CPACK_DEBIAN_LIBIPC2_PACKAGE_DEPENDS "${CHCONFIGI_DEB_LIBDUSTRACE} (= ${CHCONFIGI_DEB_VERSION})")
set(CPACK_DEBIAN_LIBCHCONFIGI_PACKAGE_DEPENDS
  "${CHCONFIGI_DEB_LIBIPC2} (= ${CHCONFIGI_DEB_VERSION}), ${CHCONFIGI_DEB_LIBDUSTRACE} (= ${CHCONFIGI_DEB_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${CHCONFIGI_DEB_LIBCHCONFIGI} (= ${CHCONFIGI_DEB_VERSION}), \
${CHCONFIGI_DEB_LIBIPC2} (= ${CHCONFIGI_DEB_VERSION}), ${CHCONFIGI_DEB_LIBDUSTRACE} (= ${CHCONFIGI_DEB_VERSION})")
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS}")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
# Up to 1.0.0-1 one package, libchconfigi1, held all three libraries.
foreach(component libdustrace libipc2)
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_BREAKS "${CHCONFIGI_DEB_LIBCHCONFIGI} (<< 1.0.0-2)")
  set(CPACK_DEBIAN_${upper}_PACKAGE_REPLACES "${CHCONFIGI_DEB_LIBCHCONFIGI} (<< 1.0.0-2)")
endforeach()

if(BUILD_SHARED_LIBS AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # A library package registers its library with the ldconfig trigger. CPack would instead write a
  # postinst and a postrm that call ldconfig, unless the package brings scripts of its own: naming
  # scripts that do not exist keeps them out (CPack says that it found none, and adds nothing).
  file(WRITE ${CHCONFIGI_DEB_DIR}/triggers "activate-noawait ldconfig\n")
  find_program(CHCONFIGI_DPKG_GENSYMBOLS dpkg-gensymbols)
  foreach(component IN LISTS CHCONFIGI_DEB_LIBRARIES)
    string(TOUPPER ${component} upper)
    set(package ${CHCONFIGI_DEB_${upper}})
    set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA ${CHCONFIGI_DEB_DIR}/triggers
      ${CHCONFIGI_DEB_DIR}/no-maintainer-scripts/postinst ${CHCONFIGI_DEB_DIR}/no-maintainer-scripts/postrm)
    # Its symbols file (and the shlibs file, for tools that read no symbols files).
    if(CHCONFIGI_DPKG_GENSYMBOLS)
      string(REGEX REPLACE "^lib" "" target ${component})
      set(out ${CHCONFIGI_DEB_DIR}/${package})
      add_custom_command(OUTPUT ${out}/symbols ${out}/shlibs
        COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:${target}> -DSONAME=$<TARGET_SONAME_FILE_NAME:${target}>
          -DPACKAGE=${package} -DVERSION=${PROJECT_VERSION} -DDEV_PACKAGE=${CHCONFIGI_DEB_DEVELOPMENT}
          -DGENSYMBOLS=${CHCONFIGI_DPKG_GENSYMBOLS} -DOUT=${out} -P ${PROJECT_SOURCE_DIR}/cmake/debian/symbols.cmake
        DEPENDS ${target} ${PROJECT_SOURCE_DIR}/cmake/debian/symbols.cmake VERBATIM)
      add_custom_target(${package}_symbols ALL DEPENDS ${out}/symbols ${out}/shlibs)
      list(APPEND CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA ${out}/symbols ${out}/shlibs)
    endif()
  endforeach()

  # The -dbgsym packages: the debug information of each library and of the tool, by build ID.
  set(dbgsym_binaries libdustrace:dustrace libipc2:ipc2 libchconfigi:chconfigi)
  if(TARGET chconfigi_tool)
    list(APPEND dbgsym_binaries tools:chconfigi_tool)
  endif()
  foreach(pair IN LISTS dbgsym_binaries)
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 component)
    list(GET pair 1 target)
    string(TOUPPER ${component} upper)
    set(package ${CHCONFIGI_DEB_${upper}})
    # (A component named <component>-dbgsym would clash with the folder CPack keeps for its own ones.)
    set(dbgsym ${component}-debug)
    string(TOUPPER ${dbgsym} dbgsym_upper)
    install(CODE "set(CHCONFIGI_DEBUG_BINARY \"$<TARGET_FILE:${target}>\")
      set(CHCONFIGI_READELF \"${CMAKE_READELF}\")
      set(CHCONFIGI_OBJCOPY \"${CMAKE_OBJCOPY}\")
      include(\"${PROJECT_SOURCE_DIR}/cmake/debian/debuginfo.cmake\")" COMPONENT ${dbgsym} EXCLUDE_FROM_ALL)
    chconfigi_package_docs(${dbgsym} ${package}-dbgsym EXCLUDE_FROM_ALL)
    set(CPACK_DEBIAN_${dbgsym_upper}_PACKAGE_NAME ${package}-dbgsym)
    set(CPACK_DEBIAN_${dbgsym_upper}_PACKAGE_SECTION debug)
    set(CPACK_DEBIAN_${dbgsym_upper}_PACKAGE_DEPENDS "${package} (= ${CHCONFIGI_DEB_VERSION})")
    set(CPACK_DEBIAN_${dbgsym_upper}_PACKAGE_SHLIBDEPS OFF)
    string(JOIN "\n " CPACK_COMPONENT_${dbgsym_upper}_DESCRIPTION "debug symbols for ${package}"
      "The debug information that was stripped from the binaries of ${package},"
      "in /usr/lib/debug/.build-id, where debuggers look for it.")
    list(APPEND CHCONFIGI_DEB_COMPONENTS ${dbgsym})
  endforeach()
endif()

foreach(component IN LISTS CHCONFIGI_DEB_COMPONENTS)
  string(TOUPPER ${component} upper)
  if(DEFINED CHCONFIGI_DEB_${upper})
    set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${CHCONFIGI_DEB_${upper}})
  endif()
endforeach()
set(CPACK_COMPONENTS_ALL ${CHCONFIGI_DEB_COMPONENTS})
include(CPack)
