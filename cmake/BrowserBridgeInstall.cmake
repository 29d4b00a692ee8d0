# What `cmake --install` puts where. Included by the top CMakeLists.txt once the library and the
# programs exist. The Debian packages are made by debian/ (dpkg-buildpackage) from this install;
# debian/*.install split it:
#   runtime -> browser-bridge      the programs, their manual pages and the demo extension
#   dev     -> browser-bridge-dev  the headers, the static library, the CMake package and the
#                                  pkg-config file
# Tests, benchmarks and fuzz targets have no install rules.

include(CMakePackageConfigHelpers)

set(BB_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/BrowserBridge)
set(BB_RUNTIME_PACKAGE browser-bridge)
find_program(BB_GZIP gzip REQUIRED)

# Programs -----------------------------------------------------------------------------------

install(TARGETS velto-host VeltoSafari
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(TARGETS VeltoBridge
  RUNTIME DESTINATION ${BB_HELPER_INSTALL_DIR} COMPONENT runtime)
# Stripping (`cmake --install --strip`; dh_strip does its own for the packages) also drops the compilers' .comment
# sections, as Debian's own packaging does.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(program ${CMAKE_INSTALL_BINDIR}/velto-host ${CMAKE_INSTALL_BINDIR}/VeltoSafari
                    ${BB_HELPER_INSTALL_DIR}/VeltoBridge)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${program}\" COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()" COMPONENT runtime)
# velto-host demo finds the extension here, relative to its own program (see apps/velto-host).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/apps/velto-host/demo-extension/
  DESTINATION ${BB_DATA_INSTALL_DIR}/velto-demo-extension COMPONENT runtime)

# Release, copyright, manual pages ------------------------------------------------------------

# debian/changelog's latest entry is this release: its upstream version (before the Debian
# revision) must be the project's, and its date dates the manual pages (so that they are the same
# whenever they are made; dpkg-buildpackage takes SOURCE_DATE_EPOCH from the same line).
set(BB_CHANGELOG ${PROJECT_SOURCE_DIR}/debian/changelog)
set(BB_COPYRIGHT_FILE ${PROJECT_SOURCE_DIR}/debian/copyright)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${BB_CHANGELOG} ${BB_COPYRIGHT_FILE} ${PROJECT_SOURCE_DIR}/LICENSE)
file(READ ${BB_CHANGELOG} BB_CHANGELOG_TEXT)
if(NOT BB_CHANGELOG_TEXT MATCHES "^${BB_RUNTIME_PACKAGE} \\(([^)-]+)(-[^)]+)?\\)")
  message(FATAL_ERROR "${BB_CHANGELOG} does not start with a ${BB_RUNTIME_PACKAGE} entry")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "${BB_CHANGELOG}'s latest entry is ${CMAKE_MATCH_1}, the project is "
    "${PROJECT_VERSION}: add an entry for this release")
endif()
set(BB_CHANGELOG_DATE "([0-9][0-9]?) ([A-Z][a-z][a-z]) ([0-9]+) [0-9:]+ [-+][0-9]+")
if(NOT BB_CHANGELOG_TEXT MATCHES "\n -- [^\n]*>  [A-Z][a-z][a-z], ${BB_CHANGELOG_DATE}")
  message(FATAL_ERROR "${BB_CHANGELOG}'s latest entry has no trailer line with a date")
endif()
set(BB_DAY ${CMAKE_MATCH_1})
set(BB_YEAR ${CMAKE_MATCH_3})
set(BB_MONTHS Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND BB_MONTHS "${CMAKE_MATCH_2}" BB_MONTH)
math(EXPR BB_MONTH "${BB_MONTH} + 1")
string(REGEX REPLACE "^([0-9])$" "0\\1" BB_MONTH "${BB_MONTH}")
string(REGEX REPLACE "^([0-9])$" "0\\1" BB_DAY "${BB_DAY}")
set(BB_RELEASE_DATE "${BB_YEAR}-${BB_MONTH}-${BB_DAY}")

# debian/copyright (Debian's machine-readable form, which dh installs into both packages) quotes
# LICENSE: its copyright line and, one blank to a line and " ." for an empty one, its licence text
# after the title and that line. Configuring fails when the two part.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE BB_LICENSE)
if(NOT BB_LICENSE MATCHES "\nCopyright \\(c\\) ([^\n]+)")
  message(FATAL_ERROR "LICENSE has no line 'Copyright (c) <years> <holder>'")
endif()
set(BB_COPYRIGHT "${CMAKE_MATCH_1}")
string(FIND "${BB_LICENSE}" "Permission is hereby granted" BB_LICENSE_START)
string(SUBSTRING "${BB_LICENSE}" ${BB_LICENSE_START} -1 BB_LICENSE_TEXT)
string(STRIP "${BB_LICENSE_TEXT}" BB_LICENSE_TEXT)
string(REPLACE "\n" "\n " BB_LICENSE_TEXT " ${BB_LICENSE_TEXT}")
string(REPLACE "\n \n" "\n .\n" BB_LICENSE_TEXT "${BB_LICENSE_TEXT}")
file(READ ${BB_COPYRIGHT_FILE} BB_COPYRIGHT_TEXT)
string(FIND "${BB_COPYRIGHT_TEXT}" "\nCopyright: ${BB_COPYRIGHT}\n" BB_COPYRIGHT_AT)
string(FIND "${BB_COPYRIGHT_TEXT}" "\nLicense: Expat\n${BB_LICENSE_TEXT}\n" BB_LICENSE_AT)
if(BB_COPYRIGHT_AT EQUAL -1 OR BB_LICENSE_AT EQUAL -1)
  message(FATAL_ERROR "${BB_COPYRIGHT_FILE} does not quote LICENSE: its Copyright line must be "
    "'${BB_COPYRIGHT}' and its Expat licence text LICENSE's")
endif()

# velto-host(1) and VeltoSafari(1), written at build time by tools/ManPage.cpp from the programs'
# own --help texts (so they cannot drift apart), gzipped as Debian keeps them.
add_executable(bb-man-page ${PROJECT_SOURCE_DIR}/tools/ManPage.cpp)
set_target_properties(bb-man-page PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tools)
bb_target_defaults(bb-man-page)
set(BB_MAN_PAGES)
foreach(program velto-host VeltoSafari)
  set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -E env --unset=VELTO_PLATFORM_LAYOUT
      $<TARGET_FILE:bb-man-page> $<TARGET_FILE:${program}> ${BB_RELEASE_DATE} ${page}
    COMMAND ${BB_GZIP} -9nf ${page}
    DEPENDS bb-man-page ${program}
    COMMENT "Writing the manual page of ${program}"
    VERBATIM)
  list(APPEND BB_MAN_PAGES ${page}.gz)
endforeach()
add_custom_target(bb-man-pages ALL DEPENDS ${BB_MAN_PAGES})
install(FILES ${BB_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)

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
