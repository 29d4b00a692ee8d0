#include "browser_bridge/ExtensionPresence.hpp"

#include "browser_bridge/NativeHostManifest.hpp"
#include "browser_bridge/Platform.hpp"

namespace browser_bridge::ExtensionPresence {
namespace {
constexpr std::string_view kDefaultProfile = "Default";
constexpr std::string_view kNumberedProfile = "Profile ";
constexpr std::string_view kExtensionsFolder = "Extensions";
}  // namespace

bool isProfileFolderName(std::string_view name) {
  if (name == kDefaultProfile) return true;
  if (!name.starts_with(kNumberedProfile)) return false;
  const std::string_view number = name.substr(kNumberedProfile.size());
  if (number.empty()) return false;
  for (const char c : number) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::vector<BrowserPresence> scan(const std::filesystem::path& applicationSupport,
                                  std::span<const BrowserKind> browsers,
                                  const FileManager& fileManager) {
  const Platform& platform = Platform::current();
  std::vector<BrowserPresence> result;
  for (const BrowserKind& browser : browsers) {
    // The profiles of every install of the browser, sandboxed ones included.
    std::vector<std::filesystem::path> extensionFolders;
    for (const BrowserInstall& place : platform.installs(browser, applicationSupport)) {
      auto names = fileManager.contentsOfDirectory(place.dataFolder);
      if (!names) continue;
      for (const std::string& name : *names) {
        if (isProfileFolderName(name)) {
          extensionFolders.push_back(place.dataFolder / name / kExtensionsFolder);
        }
      }
    }
    if (extensionFolders.empty()) continue;

    std::vector<std::string> found;
    for (const std::string_view id : NativeHostManifest::extensionIDs) {
      for (const auto& extensions : extensionFolders) {
        bool isDirectory = false;
        if (fileManager.fileExists(extensions / id / "", &isDirectory) && isDirectory) {
          found.emplace_back(id);
          break;
        }
      }
    }
    if (!found.empty()) result.push_back({browser, std::move(found)});
  }
  return result;
}

}  // namespace browser_bridge::ExtensionPresence
