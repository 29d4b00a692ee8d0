#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "browser_bridge/Platform.hpp"

namespace browser_bridge {

// Gives each sandboxed browser a listening socket of the application's own, where its helper
// connects by default (BrowserInstall::socketLink). A Flatpak or Snap sandbox sees the user's
// runtime folder only through its own subfolder ($XDG_RUNTIME_DIR/app/<id>,
// $XDG_RUNTIME_DIR/snap.<name>), so a socket there can be reached from that sandbox only, and a
// connection accepted on it comes from that sandbox, whatever its process shows.
namespace SandboxSockets {

// A sandboxed install that gets a socket of its own.
struct Place {
  std::filesystem::path path;           // <runtimeFolder>/velto/browser.sock
  std::filesystem::path runtimeFolder;  // the sandbox's runtime folder
  BrowserInstall::Kind kind = BrowserInstall::Kind::flatpak;
  std::string sandbox;  // the Flatpak app id or the Snap name

  bool operator==(const Place&) const = default;
};

// A listening socket bound in a sandbox's runtime folder.
struct Listener {
  Place place;
  int fd = -1;  // listening, non-blocking, close-on-exec; its owner closes it
  // The socket file as bound, so that it is removed only while it is still this one.
  dev_t device = 0;
  ino_t inode = 0;
};

// Every sandboxed install of every catalog browser that the layout in force finds and that has
// a runtime folder, once per socket path; never `socketPath` itself (the application's own
// socket, when it is run inside a sandbox). Blocking.
std::vector<Place> places(const std::filesystem::path& socketPath);

// Binds a new listening socket (backlog 16, mode 0600) at `place.path`. The runtime folder is made
// as needed (mode 0700); below it the sandbox is in charge, so the folder "velto" is opened
// without following a link and the socket is bound through that folder's descriptor: a link the
// sandbox put on the way is never followed. Whatever the sandbox put at the socket's own path
// stays unless it is a socket (a leftover of an earlier run), which is replaced. Nothing when the
// socket could not be placed (that install stays unreachable). Blocking.
std::optional<Listener> listen(const Place& place);

// Whether the file at the listener's path is still the socket listen() bound (the same device
// and inode, reached without following a link below the runtime folder). Nothing when that
// cannot be told now: the process is out of descriptors or memory (EMFILE, ENFILE, ENOMEM), which
// says nothing about the file.
std::optional<bool> isInPlace(const Listener& listener);

// Removes the listener's socket file while it is still the one listen() bound, reached without
// following a link below its runtime folder. Leaves the descriptor alone.
void remove(const Listener& listener);

// Whether a helper in the sandbox that connects at `link` reaches the application listening at
// `socketPath` now: the application's socket is there, and so is a socket of this user at `link`
// (reached without following a link below its runtime folder), which the application put there
// while it listens.
bool reaches(const std::filesystem::path& link, const std::filesystem::path& socketPath);

}  // namespace SandboxSockets

}  // namespace browser_bridge
