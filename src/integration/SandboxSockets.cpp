#include "integration/SandboxSockets.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "browser_bridge/BrowserCatalog.hpp"
#include "browser_bridge/FileManager.hpp"
#include "platform/FileDescriptor.hpp"

namespace browser_bridge::SandboxSockets {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFolder = "velto";
constexpr const char* kSocket = "browser.sock";
constexpr int kBacklog = 16;

using Descriptor = platform::FileDescriptor;

bool sameFile(const struct stat& info, dev_t device, ino_t inode) {
  return info.st_dev == device && info.st_ino == inode;
}

// The "velto" folder inside the sandbox's runtime folder `root`, opened without following a link
// (the sandbox can replace that entry with one); made first when `create`. On failure errno
// tells why.
int openSocketFolder(const fs::path& root, bool create) {
  const int rootFolder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFolder < 0) return -1;
  if (create) ::mkdirat(rootFolder, kFolder, 0700);
  const int folder = ::openat(rootFolder, kFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int error = errno;
  ::close(rootFolder);
  errno = error;
  return folder;
}

// Whether a failed call says nothing about the file it was asked about.
bool cannotTell(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM;
}

// The socket entry in the listener's folder while it is still the listener's own.
bool inPlace(int folder, const Listener& listener) {
  struct stat info {};
  return ::fstatat(folder, kSocket, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(info.st_mode) &&
         sameFile(info, listener.device, listener.inode);
}

}  // namespace

std::vector<Place> places(const fs::path& socketPath) {
  std::vector<Place> found;
  const Platform& platform = Platform::current();
  const auto base = BrowserCatalog::applicationSupport();
  for (const BrowserKind& browser : BrowserCatalog::all()) {
    for (const BrowserInstall& install : platform.installs(browser, base)) {
      if (!install.sandboxed()) continue;
      const auto path = install.socketLink();
      if (path.empty() || path == socketPath) continue;
      if (std::any_of(found.begin(), found.end(),
                      [&](const Place& place) { return place.path == path; })) {
        continue;
      }
      found.push_back({path, install.runtimeFolder, install.kind, install.sandbox});
    }
  }
  return found;
}

std::optional<Listener> listen(const Place& place) {
  // The runtime folder itself is the host's (flatpak makes it and mounts it into the sandbox,
  // which cannot replace it), below the user's private runtime folder.
  if (!FileManager::defaultManager().createDirectory(place.runtimeFolder, true, 0700)) {
    return std::nullopt;
  }
  const Descriptor folder(openSocketFolder(place.runtimeFolder, true));
  if (folder.get() < 0) return std::nullopt;
  struct stat info {};
  if (::fstatat(folder.get(), kSocket, &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(info.st_mode)) return std::nullopt;
    if (::unlinkat(folder.get(), kSocket, 0) != 0) return std::nullopt;
  } else if (errno != ENOENT) {
    return std::nullopt;
  }
  // Bound through the folder's descriptor: /proc/self/fd/<n> is the folder opened above, wherever
  // its entry points now, and bind never follows a link at the last component (it fails on any
  // file there). The short path also fits a socket address, however long the real one is.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string bound = "/proc/self/fd/" + std::to_string(folder.get()) + "/" + kSocket;
  if (bound.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, bound.c_str(), bound.size() + 1);
  Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0) return std::nullopt;
  // The socket's own mode becomes the file's at bind, so the file is never open to others, not
  // even for a moment, and no chmod by name follows. Without it there is no socket at all.
  if (::fchmod(socket.get(), 0600) != 0) return std::nullopt;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), kBacklog) != 0) {
    return std::nullopt;
  }
  Listener listener{place, -1, 0, 0};
  // The entry may have been replaced since the bind; then this install stays unreachable, and
  // the file there is left alone.
  if (::fstatat(folder.get(), kSocket, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  listener.device = info.st_dev;
  listener.inode = info.st_ino;
  listener.fd = socket.release();
  return listener;
}

std::optional<bool> isInPlace(const Listener& listener) {
  const Descriptor folder(openSocketFolder(listener.place.runtimeFolder, false));
  if (folder.get() < 0) {
    if (cannotTell(errno)) return std::nullopt;
    return false;
  }
  struct stat info {};
  if (::fstatat(folder.get(), kSocket, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (cannotTell(errno)) return std::nullopt;
    return false;
  }
  return S_ISSOCK(info.st_mode) && sameFile(info, listener.device, listener.inode);
}

void remove(const Listener& listener) {
  const Descriptor folder(openSocketFolder(listener.place.runtimeFolder, false));
  if (folder.get() >= 0 && inPlace(folder.get(), listener)) ::unlinkat(folder.get(), kSocket, 0);
}

bool reaches(const fs::path& link, const fs::path& socketPath) {
  struct stat info {};
  if (::lstat(socketPath.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
  if (link.filename() != kSocket) return false;
  const Descriptor folder(openSocketFolder(link.parent_path().parent_path(), false));
  if (folder.get() < 0) return false;
  return ::fstatat(folder.get(), kSocket, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISSOCK(info.st_mode) && info.st_uid == ::geteuid();
}

}  // namespace browser_bridge::SandboxSockets
