#pragma once

#include <filesystem>
#include <vector>

namespace browser_bridge {

// Makes the application's socket reachable from inside sandboxed browsers. A Flatpak or Snap
// sandbox sees the user's runtime folder only through its own subfolder ($XDG_RUNTIME_DIR/app/<id>,
// $XDG_RUNTIME_DIR/snap.<name>), so the socket gets a hard link there, at the path a sandboxed
// helper connects to by default (BrowserInstall::socketLink). A hard link reaches the same
// socket and works only on the socket's own file system: a socket outside the runtime folder
// cannot be linked in (velto-host doctor says so).
namespace SandboxSockets {

// Links `socketPath` into the runtime folder of every sandboxed install of every catalog browser
// that the layout in force finds (folders made as needed, mode 0700; whatever file is at a link's
// path replaced). Gives the links made; failures are skipped silently. Blocking.
std::vector<std::filesystem::path> link(const std::filesystem::path& socketPath);

// Whether `link` is the socket at `socketPath` (the same file), that is, whether a sandboxed helper
// connecting at `link` reaches it now.
bool isLinkOf(const std::filesystem::path& link, const std::filesystem::path& socketPath);

// Removes the links made by link(), each only while it is still the socket at `socketPath`
// (another application may have replaced it since).
void unlink(const std::vector<std::filesystem::path>& links,
            const std::filesystem::path& socketPath);

}  // namespace SandboxSockets

}  // namespace browser_bridge
