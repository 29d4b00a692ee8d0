#pragma once

// The operating system's facts that the bridge needs, whichever layout is in force: processes,
// peer credentials and the user's folders. On Linux they come from /proc, SO_PEERCRED and the XDG
// variables (LinuxSystem.cpp); docs/darwin-seams.md plans the Mac's.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace browser_bridge::platform {

// The path of the executable that process `pid` runs (readlink of /proc/<pid>/exe into 4,096
// bytes), ill-formed UTF-8 repaired; a binary deleted since it started (replaced by an upgrade)
// keeps its path, without the kernel's " (deleted)" mark. Nothing when it cannot be read.
std::optional<std::string> executablePath(pid_t pid);

// The parent of process `pid` (the 4th field of /proc/<pid>/stat), or nothing.
std::optional<pid_t> parentProcess(pid_t pid);

// Whether the peer of the connected Unix socket `fd` runs as this process's effective user.
bool peerIsOwner(int fd);

// $HOME when set and not empty, else the password database's home folder, else "/".
std::filesystem::path homeDirectory();

// $XDG_CONFIG_HOME when absolute, else ~/.config.
std::filesystem::path configHome();

// $XDG_RUNTIME_DIR when it is absolute and names a folder owned by this user that nobody else
// may enter (no group or other permissions), else nothing.
std::optional<std::filesystem::path> privateRuntimeDirectory();

}  // namespace browser_bridge::platform
