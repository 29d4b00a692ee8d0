# What `cmake --install` puts where, and the Debian packages that `cpack -G DEB` makes of it.
# Included by the top CMakeLists.txt once the library and the programs exist.
#
# Two install components, one Debian package each:
#   runtime -> browser-bridge      the programs and the demo extension
#   dev     -> browser-bridge-dev  the headers, the static library, the CMake package and the
#                                  pkg-config file
# Tests, benchmarks and fuzz targets have no install rules.

include(CMakePackageConfigHelpers)

set(BB_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/BrowserBridge)

# Programs -----------------------------------------------------------------------------------

install(TARGETS velto-host VeltoSafari
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(TARGETS VeltoBridge
  RUNTIME DESTINATION ${BB_HELPER_INSTALL_DIR} COMPONENT runtime)
# velto-host demo finds the extension here, relative to its own program (see apps/velto-host).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/apps/velto-host/demo-extension/
  DESTINATION ${BB_DATA_INSTALL_DIR}/velto-demo-extension COMPONENT runtime)

# Library, headers, CMake package ------------------------------------------------------------

install(TARGETS BrowserBridge EXPORT BrowserBridgeTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/browser_bridge
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev
  FILES_MATCHING PATTERN "*.hpp")
install(EXPORT BrowserBridgeTargets
  NAMESPACE BrowserBridge::
  DESTINATION ${BB_PACKAGE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/BrowserBridgeConfig.cmake.in
  ${PROJECT_BINARY_DIR}/BrowserBridgeConfig.cmake
  INSTALL_DESTINATION ${BB_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/BrowserBridgeConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/BrowserBridgeConfig.cmake
    ${PROJECT_BINARY_DIR}/BrowserBridgeConfigVersion.cmake
  DESTINATION ${BB_PACKAGE_DIR} COMPONENT dev)

# pkg-config ---------------------------------------------------------------------------------

# The file names its folders relative to its own place (${pcfiledir}), so the installed tree can
# be moved: `cmake --install --prefix <any>` and the Debian packages (under /usr) both work.
set(BB_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH BB_PC_PREFIX
  ${CMAKE_INSTALL_PREFIX}/${BB_PKGCONFIG_DIR} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" BB_PC_PREFIX "${BB_PC_PREFIX}")
file(RELATIVE_PATH BB_PC_LIBDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH BB_PC_INCLUDEDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_INCLUDEDIR})
set(BB_PC_LIBRARY_NAME $<TARGET_FILE_BASE_NAME:BrowserBridge>)
configure_file(${CMAKE_CURRENT_LIST_DIR}/browser-bridge.pc.in
  ${PROJECT_BINARY_DIR}/browser-bridge.pc.configured @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/browser-bridge.pc
  INPUT ${PROJECT_BINARY_DIR}/browser-bridge.pc.configured)
install(FILES ${PROJECT_BINARY_DIR}/browser-bridge.pc
  DESTINATION ${BB_PKGCONFIG_DIR} COMPONENT dev)

# Debian packages ----------------------------------------------------------------------------
# Each component's description: its first line is the package's synopsis.

set(BB_DEB_MAINTAINER "Velto maintainers <velto@example.invalid>" CACHE STRING
  "The Maintainer field of the Debian packages")

set(CPACK_PACKAGE_NAME browser-bridge)
set(CPACK_PACKAGE_VENDOR "Velto")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${BB_DEB_MAINTAINER}")
# Programs are stripped; the static library keeps its symbols (CMake never strips archives).
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# Run-time dependencies from the programs' shared libraries (dpkg-shlibdeps; needs dpkg-dev and
# file).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME browser-bridge)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION net)
# velto-host demo drives a headless Chromium.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS chromium)
# libplist is loaded, not linked (shlibdeps cannot see it): the Mac layout reads application
# bundles with it.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS libplist3)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "Velto browser bridge: programs
velto-host, the stand-in host application (serve, install-manifests, presence, demo);
VeltoSafari, the Safari web-extension handler's stand-in; and the native-messaging
helper VeltoBridge that browsers start (under /usr/libexec/browser-bridge). The demo
extension is under /usr/share/browser-bridge.")

# The static library needs nothing at run time; its users need these to compile and link.
set(CPACK_DEBIAN_DEV_PACKAGE_NAME browser-bridge-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "libasio-dev, nlohmann-json3-dev, liburiparser-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_RECOMMENDS libplist3)
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "cmake, pkg-config")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "Velto browser bridge: development files
The static library for host applications (C++23, standalone Asio), its headers under
/usr/include/browser_bridge, the CMake package BrowserBridge (target
BrowserBridge::BrowserBridge) and the pkg-config file browser-bridge.")

include(CPack)
