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

// The helper installed with the running program: beside it (a build tree's bin/VeltoBridge),
// else where the install rules put it, found from the program's folder <prefix>/bin
// (<prefix>/libexec/browser-bridge/VeltoBridge), so that an installed tree can be moved; the
// first place when neither is there, for messages. The copies of the helper in sandboxes follow
// this one.
std::filesystem::path installedHelper();

}  // namespace BridgePaths

}  // namespace browser_bridge
