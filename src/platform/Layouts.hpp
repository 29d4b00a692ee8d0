#pragma once

#include <string_view>
#include <vector>

#include "browser_bridge/Platform.hpp"

namespace browser_bridge::platform {

// The two implementations of Platform, each made once and living for the whole process.
const Platform& linuxLayout();
const Platform& macosLayout();

// A sandbox that the linux layout recognises: a Flathub app id or a Snap name, with the catalog
// id of its browser. For tests and documentation checks; the layout itself reads its table.
struct SandboxName {
  BrowserInstall::Kind kind;
  std::string_view name;
  std::string_view browser;
};
std::vector<SandboxName> linuxSandboxNames();

}  // namespace browser_bridge::platform
