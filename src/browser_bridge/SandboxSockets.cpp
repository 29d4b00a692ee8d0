#include "browser_bridge/SandboxSockets.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "browser_bridge/BrowserCatalog.hpp"
#include "browser_bridge/FileManager.hpp"
#include "browser_bridge/Platform.hpp"

namespace browser_bridge::SandboxSockets {
std::vector<std::filesystem::path> link(const std::filesystem::path& socketPath) {
  std::vector<std::filesystem::path> made;
  const Platform& platform = Platform::current();
  const auto base = BrowserCatalog::applicationSupport();
  FileManager& files = FileManager::defaultManager();
  for (const BrowserKind& browser : BrowserCatalog::all()) {
    for (const BrowserInstall& place : platform.installs(browser, base)) {
      const auto target = place.socketLink();
      if (target.empty() || target == socketPath) continue;
      if (!files.createDirectory(target.parent_path(), true, 0700)) continue;
      ::unlink(target.c_str());
      if (::link(socketPath.c_str(), target.c_str()) == 0) made.push_back(target);
    }
  }
  return made;
}

bool isLinkOf(const std::filesystem::path& link, const std::filesystem::path& socketPath) {
  struct stat first {
  }, second{};
  return ::lstat(link.c_str(), &first) == 0 && ::lstat(socketPath.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

void unlink(const std::vector<std::filesystem::path>& links,
            const std::filesystem::path& socketPath) {
  for (const auto& target : links) {
    if (isLinkOf(target, socketPath)) ::unlink(target.c_str());
  }
}

}  // namespace browser_bridge::SandboxSockets
