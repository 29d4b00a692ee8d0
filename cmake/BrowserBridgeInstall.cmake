# What `cmake --install` puts where. Included by the top CMakeLists.txt once the library and the
# programs exist. The Debian packages are made by debian/ (dpkg-buildpackage) from this install;
# debian/*.install split it:
#   runtime -> browser-bridge      velto-host, the helper, the manual page and the demo extension
#   dev     -> browser-bridge-dev  the headers, the static library, the CMake package and the
#                                  pkg-config file
#   c-runtime, c-dev               the C interface's shared library; its link, header and
#                                  pkg-config file (with BB_INSTALL_C_LIBRARY; not packaged yet)
# Tests, benchmarks and fuzz targets have no install rules.

include(CMakePackageConfigHelpers)

set(BB_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/BrowserBridge)
set(BB_RUNTIME_PACKAGE browser-bridge)
find_program(BB_GZIP gzip REQUIRED)

# Programs -----------------------------------------------------------------------------------

install(TARGETS velto-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
# VeltoSafari is the Safari handler's stand-in: only the Mac layout has a Safari to serve, and on
# Linux nothing starts it, so it is installed only where asked for (BB_INSTALL_SAFARI, on by
# default on the Mac). Every build makes it (bin/VeltoSafari) for the tests.
if(BB_INSTALL_SAFARI)
  install(TARGETS VeltoSafari RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endif()
install(TARGETS VeltoBridge
  RUNTIME DESTINATION ${BB_HELPER_INSTALL_DIR} COMPONENT runtime)
# Stripping (`cmake --install --strip`; dh_strip does its own for the packages) also drops the compilers' .comment
# sections, as Debian's own packaging does.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(program ${CMAKE_INSTALL_BINDIR}/velto-host
                    $<$<BOOL:${BB_INSTALL_SAFARI}>:${CMAKE_INSTALL_BINDIR}/VeltoSafari>
                    ${BB_HELPER_INSTALL_DIR}/VeltoBridge)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${program}\" COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()" COMPONENT runtime)
# velto-host demo finds the extension here, relative to its own program (see apps/velto-host).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/apps/velto-host/demo-extension/
  DESTINATION ${BB_DATA_INSTALL_DIR}/velto-demo-extension COMPONENT runtime)

# Release date, manual pages ------------------------------------------------------------------

# The release's date, which dates the manual pages (so that they are the same whenever and by
# whomever they are made). Like the version (project() in the top CMakeLists.txt) it is the
# tree's own: nothing here reads debian/, so a Debian revision, a repack or snapshot suffix, an
# epoch or a new copyright year there never touch the upstream build. scripts/package.sh checks
# that debian/changelog's latest entry is for this version and that debian/copyright quotes
# LICENSE.
set(BB_RELEASE_DATE 2026-12-16)

# velto-host(1) and VeltoSafari(1) are kept in the tree (man/), as tools/ManPage.cpp writes them
# from the programs' own --help texts; they are installed as they are (a packager compresses
# them), so no program built here has to run on the build machine and a cross build installs the
# same pages. Where the programs built here can run, the build writes the pages again into
# man/ of the build folder (and gzipped, for the command checks); a test compares them with the
# tree's, and the target bb-update-man-pages copies them over the tree's after a help text changed.
set(BB_MAN_PROGRAMS velto-host)
if(BB_INSTALL_SAFARI)
  list(APPEND BB_MAN_PROGRAMS VeltoSafari)
endif()
foreach(program ${BB_MAN_PROGRAMS})
  install(FILES ${PROJECT_SOURCE_DIR}/man/${program}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT runtime)
endforeach()
if(NOT CMAKE_CROSSCOMPILING)
  add_executable(bb-man-page ${PROJECT_SOURCE_DIR}/tools/ManPage.cpp)
  set_target_properties(bb-man-page PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tools)
  bb_target_defaults(bb-man-page)
  set(BB_MAN_PAGES)
  set(BB_MAN_UPDATES)
  foreach(program velto-host VeltoSafari)
    set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
    add_custom_command(OUTPUT ${page} ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${CMAKE_COMMAND} -E env --unset=VELTO_PLATFORM_LAYOUT
        $<TARGET_FILE:bb-man-page> $<TARGET_FILE:${program}> ${BB_RELEASE_DATE} ${page}
      COMMAND ${BB_GZIP} -9nkf ${page}
      DEPENDS bb-man-page ${program}
      COMMENT "Writing the manual page of ${program}"
      VERBATIM)
    list(APPEND BB_MAN_PAGES ${page} ${page}.gz)
    list(APPEND BB_MAN_UPDATES
      COMMAND ${CMAKE_COMMAND} -E copy ${page} ${PROJECT_SOURCE_DIR}/man/${program}.1)
  endforeach()
  add_custom_target(bb-man-pages ALL DEPENDS ${BB_MAN_PAGES})
  add_custom_target(bb-update-man-pages ${BB_MAN_UPDATES} DEPENDS ${BB_MAN_PAGES}
    COMMENT "Copying the manual pages written from --help into man/" VERBATIM)
endif()

# Library, headers, CMake package ------------------------------------------------------------

install(TARGETS BrowserBridge EXPORT BrowserBridgeTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
# CMake never strips archives; when stripping, the static library loses its debugging sections
# and .comment (keeping its symbols), as dh_strip does for Debian's static libraries.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --remove-section=.comment
      --enable-deterministic-archives
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:BrowserBridge>\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()" COMPONENT dev)
# The loops' headers (include/browser_bridge/<loop>/) go with their own components, below.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/browser_bridge
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev
  FILES_MATCHING PATTERN "*.hpp"
  PATTERN asio EXCLUDE PATTERN glib EXCLUDE PATTERN qt EXCLUDE PATTERN dispatch EXCLUDE)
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

# The file names the prefix it was configured for and its folders below it, as written
# (canonical paths: pkg-config leaves out the compiler's own folders, /usr/include and the
# multiarch library folder, when it sees them). A tree installed elsewhere with
# `cmake --install --prefix DIR` is used with `pkg-config --define-variable=prefix=DIR`.
set(BB_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH BB_PC_LIBDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH BB_PC_INCLUDEDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_INCLUDEDIR})
set(BB_PC_LIBRARY_NAME $<TARGET_FILE_BASE_NAME:BrowserBridge>)
configure_file(${CMAKE_CURRENT_LIST_DIR}/browser-bridge.pc.in
  ${PROJECT_BINARY_DIR}/browser-bridge.pc.configured @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/browser-bridge.pc
  INPUT ${PROJECT_BINARY_DIR}/browser-bridge.pc.configured)
install(FILES ${PROJECT_BINARY_DIR}/browser-bridge.pc
  DESTINATION ${BB_PKGCONFIG_DIR} COMPONENT dev)

# The loops ----------------------------------------------------------------------------------

# Each loop the build made is an install component of its own (`cmake --install --component
# <loop>`): its headers, its CMake target (BrowserBridge::<Name>Loop, exported into
# BrowserBridge<Name>LoopTargets.cmake, which BrowserBridgeConfig.cmake loads for the component
# <Name>) and its pkg-config file browser-bridge-<loop>.pc.
foreach(loop ${BB_LOOPS})
  string(TOLOWER ${loop} component)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/browser_bridge/${component}
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/browser_bridge COMPONENT ${component}
    FILES_MATCHING PATTERN "*.hpp" PATTERN "*.h")
  install(TARGETS BrowserBridge${loop}Loop EXPORT BrowserBridge${loop}LoopTargets
    COMPONENT ${component})
  install(EXPORT BrowserBridge${loop}LoopTargets NAMESPACE BrowserBridge::
    DESTINATION ${BB_PACKAGE_DIR} COMPONENT ${component})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/browser-bridge-${component}.pc.in
    ${PROJECT_BINARY_DIR}/browser-bridge-${component}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/browser-bridge-${component}.pc
    DESTINATION ${BB_PKGCONFIG_DIR} COMPONENT ${component})
endforeach()

# The C interface -------------------------------------------------------------------------------

# libbrowserbridge.so.0 (the run-time library, component c-runtime) and, for building against it,
# the link libbrowserbridge.so, the header and browser-bridge-c.pc (component c-dev), as a Debian
# library package and its -dev package split them.
if(BB_INSTALL_C_LIBRARY)
  install(TARGETS browserbridge
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT c-runtime NAMELINK_COMPONENT c-dev)
  install(FILES ${PROJECT_SOURCE_DIR}/include/browser_bridge/browser_bridge.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/browser_bridge COMPONENT c-dev)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/browser-bridge-c.pc.in
    ${PROJECT_BINARY_DIR}/browser-bridge-c.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/browser-bridge-c.pc
    DESTINATION ${BB_PKGCONFIG_DIR} COMPONENT c-dev)
  # The C interface on a Dispatch queue (browser_bridge/dispatch/browser_bridge_dispatch.h, in the
  # dispatch component's headers).
  if(TARGET BrowserBridgeDispatchLoop)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/browser-bridge-dispatch-c.pc.in
      ${PROJECT_BINARY_DIR}/browser-bridge-dispatch-c.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/browser-bridge-dispatch-c.pc
      DESTINATION ${BB_PKGCONFIG_DIR} COMPONENT dispatch)
  endif()
endif()
