/*
 * The C interface's header on its own, compiled as C11 and as C++17 with every warning an error
 * (tests/CMakeLists.txt): it must need nothing but the standard headers it includes, and mean the
 * same in both languages.
 */
#include "browser_bridge/browser_bridge.h"
