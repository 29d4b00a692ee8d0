#pragma once

// The operating system's facts that the bridge needs, whichever layout is in force: processes,
// peer credentials and the user's folders. On Linux they come from /proc, SO_PEERCRED and the XDG
// variables (LinuxSystem.cpp); docs/darwin-seams.md plans the Mac's.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "browser_bridge/SandboxKind.hpp"

namespace browser_bridge::platform {

// The path of the executable that process `pid` runs (readlink of /proc/<pid>/exe into 4,096
// bytes), ill-formed UTF-8 repaired; a binary deleted since it started (replaced by an upgrade)
// keeps its path, without the kernel's " (deleted)" mark. Nothing when it cannot be read.
std::optional<std::string> executablePath(pid_t pid);

// The parent of process `pid` (the 4th field of /proc/<pid>/stat), or nothing.
std::optional<pid_t> parentProcess(pid_t pid);

// Whether the peer of the connected Unix socket `fd` runs as this process's effective user.
bool peerIsOwner(int fd);

// The process id of the peer of the connected Unix socket `fd` (SO_PEERCRED, taken when it
// connected), or nothing.
std::optional<pid_t> peerProcess(int fd);

// The AppArmor label of process `pid` without its mode ("snap.chromium.chromium" of
// "snap.chromium.chromium (enforce)"), or nothing when it cannot be read.
std::optional<std::string> appArmorLabel(pid_t pid);

// The sandbox that process `pid` runs in, as the desktop's portals tell it: a Flatpak app when
// /proc/<pid>/root/.flatpak-info names one ("[Application]" "name=") and the host confirms it
// (flatpak's record of that instance in the user's runtime folder holds the same info, and the
// process shares the mount namespace of that sandbox's first process), a Snap when its AppArmor
// label is "snap.<name>.…".
struct ProcessSandbox {
  using Kind = SandboxKind;
  Kind kind = Kind::none;
  std::string name;  // the app id or the snap name; empty for none and unknown

  bool operator==(const ProcessSandbox&) const = default;
};
// `none` only when the process is positively seen running outside any sandbox: its /proc folder
// and its root folder open, its status shows it running (not a zombie, its main thread not
// exited), a .flatpak-info at that root is either absent or names an app, its AppArmor label
// (when the kernel has AppArmor, decided once for the process) reads, and it shares this
// process's user and mount namespaces (compared by device and inode of /proc/<pid>/ns/user and
// ns/mnt). `unknown` whenever any of that fails, and when a Snap's label and a .flatpak-info
// disagree, and when a .flatpak-info names an app that the host does not confirm (a root the
// process made itself). A Flatpak or Snap recognised as such keeps its kind in namespaces of its
// own. The pid may name another process by the time it is looked at; peerSandbox pins it.
ProcessSandbox processSandbox(pid_t pid);

// The sandbox of the process at the other end of the connected Unix socket `fd`, as
// processSandbox finds it, with the process pinned by SO_PEERPIDFD: a peer that has been reaped,
// or whose pid names another process, before the look-up ends is `unknown`. On a kernel without
// SO_PEERPIDFD (before 6.5) the pid of SO_PEERCRED is looked at unpinned.
ProcessSandbox peerSandbox(int fd);

// The verdict on what was read of a process: the text of the .flatpak-info at its root, when
// there is one, and its AppArmor label without its mode, when it has one. A "snap.<name>.…"
// label wins over a .flatpak-info, which a process that can make a user namespace can put at a
// root of its own; when both are there the process is `unknown`. Exposed for tests.
ProcessSandbox judgeSandbox(const std::optional<std::string>& flatpakInfo,
                            const std::optional<std::string>& label);

// The app id that the text of a .flatpak-info file names ("name=" in its "[Application]"
// section), or nothing. Exposed for tests.
std::optional<std::string> flatpakInfoName(std::string_view text);

// The instance id that the text of a .flatpak-info file names ("instance-id=" in its
// "[Instance]" section), when it is digits only, as flatpak numbers instances; else nothing.
// Exposed for tests.
std::optional<std::string> flatpakInstanceID(std::string_view text);

// The host's pid of a sandbox's first process, "child-pid" in the text of the bwrapinfo.json that
// flatpak keeps for each instance; nothing when it is missing, named twice, or not a pid.
// Exposed for tests.
std::optional<pid_t> bwrapChildPid(std::string_view text);

// Whether a Unix stream socket of this network namespace is listening bound at `path`, as
// /proc/net/unix lists it (the kernel's accepting flag), found without connecting to it, so
// that the listener sees nothing. The listed path is the one given to bind(): `path` is
// compared as given and made absolute. Nothing when the list cannot be read.
std::optional<bool> listeningAt(const std::filesystem::path& path);

// The same over the text of a /proc/net/unix listing. Exposed for tests.
bool listeningIn(std::string_view listing, const std::filesystem::path& path);

// $HOME when set and not empty, else the password database's home folder, else "/".
std::filesystem::path homeDirectory();

// $XDG_CONFIG_HOME when absolute, else ~/.config.
std::filesystem::path configHome();

// $XDG_RUNTIME_DIR when it is absolute and names a folder owned by this user that nobody else
// may enter (no group or other permissions), else nothing.
std::optional<std::filesystem::path> privateRuntimeDirectory();

}  // namespace browser_bridge::platform
