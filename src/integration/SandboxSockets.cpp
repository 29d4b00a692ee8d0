#include "integration/SandboxSockets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "browser_bridge/BrowserCatalog.hpp"
#include "browser_bridge/FileManager.hpp"
#include "browser_bridge/Platform.hpp"
#include "platform/FileDescriptor.hpp"

namespace browser_bridge::SandboxSockets {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFolder = "velto";
constexpr const char* kSocket = "browser.sock";

using Descriptor = platform::FileDescriptor;

struct FileIdentity {
  dev_t device;
  ino_t inode;
};

std::optional<FileIdentity> identityOf(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

bool sameFile(const struct stat& info, const FileIdentity& identity) {
  return info.st_dev == identity.device && info.st_ino == identity.inode;
}

// The "velto" folder inside the sandbox's runtime folder `root`, opened without following a link
// (the sandbox can replace that entry with one); made first when `create`.
int openSocketFolder(const fs::path& root, bool create) {
  const Descriptor rootFolder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (rootFolder.get() < 0) return -1;
  if (create) ::mkdirat(rootFolder.get(), kFolder, 0700);
  return ::openat(rootFolder.get(), kFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Links the socket into one sandbox's runtime folder. Whatever the sandbox put at the link's
// path stays unless it is a socket: a leftover of an earlier run of the application (a crash
// leaves its link behind), or one the sandbox made for itself, which only its own helpers could
// reach.
bool linkInto(const fs::path& root, const fs::path& socketPath, const FileIdentity& socket) {
  // The runtime folder itself is the host's (flatpak makes it and mounts it into the sandbox,
  // which cannot replace it), below the user's private runtime folder.
  if (!FileManager::defaultManager().createDirectory(root, true, 0700)) return false;
  const Descriptor folder(openSocketFolder(root, true));
  if (folder.get() < 0) return false;
  struct stat info {};
  if (::fstatat(folder.get(), kSocket, &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (sameFile(info, socket)) return true;
    if (!S_ISSOCK(info.st_mode)) return false;
    if (::unlinkat(folder.get(), kSocket, 0) != 0) return false;
  } else if (errno != ENOENT) {
    return false;
  }
  if (::linkat(AT_FDCWD, socketPath.c_str(), folder.get(), kSocket, 0) != 0) return false;
  // The socket at socketPath may have been replaced between the look and the link.
  if (::fstatat(folder.get(), kSocket, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      !sameFile(info, socket)) {
    return false;
  }
  return true;
}

// Removes the link at `link` (<root>/velto/browser.sock) while it is the socket `socket`.
void unlinkFrom(const fs::path& link, const FileIdentity& socket) {
  const fs::path root = link.parent_path().parent_path();
  const Descriptor folder(openSocketFolder(root, false));
  if (folder.get() < 0) return;
  struct stat info {};
  if (::fstatat(folder.get(), kSocket, &info, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(info, socket)) {
    ::unlinkat(folder.get(), kSocket, 0);
  }
}

}  // namespace

std::vector<fs::path> link(const fs::path& socketPath) {
  std::vector<fs::path> made;
  const auto socket = identityOf(socketPath);
  if (!socket) return made;
  const Platform& platform = Platform::current();
  const auto base = BrowserCatalog::applicationSupport();
  for (const BrowserKind& browser : BrowserCatalog::all()) {
    for (const BrowserInstall& place : platform.installs(browser, base)) {
      const auto target = place.socketLink();
      if (target.empty() || target == socketPath) continue;
      if (std::find(made.begin(), made.end(), target) != made.end()) continue;
      if (linkInto(place.runtimeFolder, socketPath, *socket)) made.push_back(target);
    }
  }
  return made;
}

bool isLinkOf(const fs::path& link, const fs::path& socketPath) {
  const auto socket = identityOf(socketPath);
  if (!socket) return false;
  const Descriptor folder(openSocketFolder(link.parent_path().parent_path(), false));
  if (folder.get() < 0 || link.filename() != kSocket) return false;
  struct stat info {};
  return ::fstatat(folder.get(), kSocket, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         sameFile(info, *socket);
}

void unlink(const std::vector<fs::path>& links, const fs::path& socketPath) {
  const auto socket = identityOf(socketPath);
  if (!socket) return;
  for (const auto& target : links) unlinkFrom(target, *socket);
}

std::vector<fs::path> update(const std::vector<fs::path>& links, const fs::path& socketPath) {
  auto current = link(socketPath);
  std::vector<fs::path> gone;
  for (const auto& old : links) {
    if (std::find(current.begin(), current.end(), old) == current.end()) gone.push_back(old);
  }
  unlink(gone, socketPath);
  return current;
}

}  // namespace browser_bridge::SandboxSockets
