#pragma once

#include <filesystem>

namespace browser_bridge {

// Where the bridge lives.
namespace BridgePaths {

// The socket's path when nobody names another, from the platform layout in force: under macos
// <Application Support>/Velto/browser.sock; under linux $XDG_RUNTIME_DIR/velto/browser.sock when
// that runtime folder is set, absolute and private, else <config home>/Velto/browser.sock.
// Computed on each call; nothing is created.
std::filesystem::path defaultSocketPath();

// The helper program inside the application bundle at `app`: <app>/Contents/Helpers/VeltoBridge.
std::filesystem::path helper(const std::filesystem::path& app);

}  // namespace BridgePaths

}  // namespace browser_bridge
