# The C interface (include/browser_bridge/browser_bridge.h, sources in src/capi/) as the shared
# library libbrowserbridge.so.0, for host applications written in C, Swift or anything else that
# calls C. Included by the top CMakeLists.txt once the static library exists.
#
# The library is the static core linked into a shared object that exports only the C functions:
# its sources are compiled with hidden visibility (the header marks its functions BB_API), and the
# linker's version script (src/capi/browser_bridge.map, the list of the exported symbols) makes
# everything else local, the C++ core's symbols among it. Its users need no C++ compiler, no
# C++ standard library of their own and none of the core's headers.

set(BB_C_MAP ${PROJECT_SOURCE_DIR}/src/capi/browser_bridge.map)
set(BB_C_HEADER ${PROJECT_SOURCE_DIR}/include/browser_bridge/browser_bridge.h)
# The interface's own ABI number, the SONAME's: it changes only when a function changes or goes.
set(BB_C_SOVERSION 0)

# The header's version macros are the project's version.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${BB_C_HEADER})
file(READ ${BB_C_HEADER} BB_C_HEADER_TEXT)
foreach(part MAJOR MINOR PATCH)
  if(NOT BB_C_HEADER_TEXT MATCHES "#define BB_VERSION_${part} ([0-9]+)\n"
      OR NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION_${part})
    message(FATAL_ERROR "${BB_C_HEADER}: BB_VERSION_${part} is not ${PROJECT_VERSION_${part}}, "
      "the project's version ${PROJECT_VERSION}")
  endif()
endforeach()
if(NOT BB_C_HEADER_TEXT MATCHES "#define BB_VERSION_STRING \"${PROJECT_VERSION}\"\n")
  message(FATAL_ERROR "${BB_C_HEADER}: BB_VERSION_STRING is not \"${PROJECT_VERSION}\"")
endif()

file(GLOB BB_C_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/capi/*.cpp)
add_library(browserbridge SHARED ${BB_C_SOURCES})
add_library(BrowserBridge::C ALIAS browserbridge)
# The core goes into a shared object: its code must be position-independent in every build
# (the hardened ones make all code so anyway).
set_target_properties(BrowserBridge PROPERTIES POSITION_INDEPENDENT_CODE ON)
set_target_properties(browserbridge PROPERTIES
  SOVERSION ${BB_C_SOVERSION}
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  LINK_DEPENDS ${BB_C_MAP})
target_include_directories(browserbridge PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_definitions(browserbridge PRIVATE
  BB_BUILDING_C_LIBRARY
  BB_LIBRARY_VERSION="${PROJECT_VERSION}"
  BB_LIBRARY_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
  BB_LIBRARY_VERSION_MINOR=${PROJECT_VERSION_MINOR}
  BB_LIBRARY_VERSION_PATCH=${PROJECT_VERSION_PATCH})
target_link_libraries(browserbridge PRIVATE BrowserBridge::internal)
bb_target_defaults(browserbridge)

include(CheckLinkerFlag)
check_linker_flag(CXX "LINKER:--version-script=${BB_C_MAP}" BB_HAS_VERSION_SCRIPT)
if(BB_HAS_VERSION_SCRIPT)
  target_link_options(browserbridge PRIVATE "LINKER:--version-script=${BB_C_MAP}")
else()
  # Apple's linker takes an exported-symbols list instead (the Mac's build is planned in
  # docs/darwin-seams.md); without either, hidden visibility still keeps the C interface's own
  # sources to their functions, but the core's symbols would be exported.
  message(WARNING "the linker takes no version script: libbrowserbridge exports more than the "
    "C interface")
endif()
# Every symbol the library needs is found at its link, not left to whoever loads it. Not with
# sanitizers: their run-time library comes with the program, not with a shared object.
check_linker_flag(CXX "LINKER:-z,defs" BB_HAS_Z_DEFS)
if(BB_HAS_Z_DEFS AND NOT BB_SANITIZE)
  target_link_options(browserbridge PRIVATE "LINKER:-z,defs")
endif()
