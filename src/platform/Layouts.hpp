#pragma once

#include "browser_bridge/Platform.hpp"

namespace browser_bridge::platform {

// The two implementations of Platform, each made once and living for the whole process.
const Platform& linuxLayout();
const Platform& macosLayout();

}  // namespace browser_bridge::platform
