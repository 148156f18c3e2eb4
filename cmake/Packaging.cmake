# What `cmake --install` and `cpack -G DEB` deliver, in three components:
#   runtime      the three libraries                    -> libchconfigi1
#   development  headers, CMake package, pkg-config file -> libchconfigi-dev
#   tools        the chconfigi tool and its example session -> chconfigi-tools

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

# Each Debian package carries the licence as its copyright file.
set(CHCONFIGI_DEB_RUNTIME libchconfigi${PROJECT_VERSION_MAJOR})
set(CHCONFIGI_DEB_DEVELOPMENT libchconfigi-dev)
set(CHCONFIGI_DEB_TOOLS chconfigi-tools)
foreach(component runtime development tools)
  string(TOUPPER ${component} upper)
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CHCONFIGI_DEB_${upper}} RENAME copyright
    COMPONENT ${component})
endforeach()

set(CPACK_PACKAGE_NAME chconfigi)
set(CPACK_PACKAGE_VENDOR "the chconfigi developers")
set(CPACK_PACKAGE_CONTACT "chconfigi developers <chconfigi@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "binding library of the contradiction configuration service")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_COMPONENTS_ALL runtime development tools)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# Dependencies on system libraries come from dpkg-shlibdeps; it finds our own libraries in the build tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
# The runtime package says which of its versions a program built against it needs (shlibs file).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CHCONFIGI_DEB_EXACT "${CHCONFIGI_DEB_RUNTIME} (= ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${CHCONFIGI_DEB_RUNTIME})
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "contradiction configuration service binding - shared libraries
 The client and server binding library of the contradiction configuration service (libchconfigi),
 with its IPC runtime (libipc2) and trace facility (libdustrace).")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${CHCONFIGI_DEB_DEVELOPMENT})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${CHCONFIGI_DEB_EXACT}")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "contradiction configuration service binding - development files
 Headers, CMake package (find_package(chconfigi)) and pkg-config file of libchconfigi, libipc2 and
 libdustrace.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${CHCONFIGI_DEB_TOOLS})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${CHCONFIGI_DEB_EXACT}")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "contradiction configuration service - command-line tool
 The chconfigi tool: a reference server that records sessions, a client that replays them, a ping
 and a self-contained demo, with the bundled example session.")
include(CPack)
