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
// that the layout in force finds. The runtime folder ($XDG_RUNTIME_DIR/app/<id>) is made as
// needed (mode 0700); below it the sandbox is in charge, so the link's folder "velto" is opened
// without following a link and a link, file or folder the sandbox put at the link's path is
// never followed nor removed (that install stays unreachable). Only a socket there (a leftover
// of an earlier run) is replaced. Gives the links that are the socket now; failures are skipped
// silently. Blocking. Nothing when `socketPath` is not a socket.
std::vector<std::filesystem::path> link(const std::filesystem::path& socketPath);

// Whether `link` is the socket at `socketPath` (the same file, reached without following a link
// below its runtime folder), that is, whether a sandboxed helper connecting at `link` reaches it
// now.
bool isLinkOf(const std::filesystem::path& link, const std::filesystem::path& socketPath);

// Removes the links made by link(), each only while it is still the socket at `socketPath` (the
// same device and inode: another application may have replaced it since), reached without
// following a link below its runtime folder.
void unlink(const std::vector<std::filesystem::path>& links,
            const std::filesystem::path& socketPath);

// Brings the links up to date after installs came or went: links the socket into every install
// found now (link()) and removes those of `links` that belong to no install any more. Gives the
// links in force.
std::vector<std::filesystem::path> update(const std::vector<std::filesystem::path>& links,
                                          const std::filesystem::path& socketPath);

}  // namespace SandboxSockets

}  // namespace browser_bridge
