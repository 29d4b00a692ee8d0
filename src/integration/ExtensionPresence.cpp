#include "browser_bridge/ExtensionPresence.hpp"

#include <algorithm>
#include <optional>

#include "browser_bridge/NativeHostManifest.hpp"
#include "browser_bridge/Platform.hpp"
#include "wire/Json.hpp"

namespace browser_bridge::ExtensionPresence {
namespace {

constexpr std::string_view kDefaultProfile = "Default";
constexpr std::string_view kNumberedProfile = "Profile ";
constexpr std::string_view kExtensionsFolder = "Extensions";

// One profile folder of one install, and the extensions its record files list, read on first
// need.
struct Profile {
  const BrowserInstall* install;
  std::filesystem::path folder;
  std::optional<std::vector<std::string>> recorded;
};

// The identifiers looked for: the published ones, then the valid extras not yet listed.
std::vector<std::string> permittedIDs(std::span<const std::string> extraExtensionIDs) {
  std::vector<std::string> ids(NativeHostManifest::extensionIDs.begin(),
                               NativeHostManifest::extensionIDs.end());
  for (const auto& id : extraExtensionIDs) {
    if (NativeHostManifest::isExtensionID(id) &&
        std::find(ids.begin(), ids.end(), id) == ids.end()) {
      ids.push_back(id);
    }
  }
  return ids;
}

// Every extension that the record files of `profile` list, read once.
const std::vector<std::string>& recordedIn(Profile& profile, const FileManager& fileManager,
                                           const std::vector<std::string>& files) {
  if (profile.recorded) return *profile.recorded;
  profile.recorded.emplace();
  for (const auto& name : files) {
    const auto path = profile.folder / name;
    const auto bytes =
        profile.install->sandboxed()
            ? fileManager.contentsBelow(profile.install->trustedRoot(), path, maxRecordFileBytes)
            : fileManager.contents(path, maxRecordFileBytes);
    if (!bytes) continue;
    for (auto& id : recordedExtensions(*bytes)) profile.recorded->push_back(std::move(id));
  }
  return *profile.recorded;
}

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

std::vector<std::string> recordedExtensions(std::string_view recordFile) {
  const auto value = json::parse(recordFile);
  if (!value || !value->is_object()) return {};
  const auto extensions = value->find("extensions");
  if (extensions == value->end() || !extensions->is_object()) return {};
  const auto settings = extensions->find("settings");
  if (settings == extensions->end() || !settings->is_object()) return {};
  std::vector<std::string> ids;
  for (const auto& [id, entry] : settings->items()) {
    if (entry.is_object()) ids.push_back(id);
  }
  return ids;
}

std::vector<BrowserPresence> scan(const std::filesystem::path& applicationSupport,
                                  std::span<const BrowserKind> browsers,
                                  const FileManager& fileManager,
                                  std::span<const std::string> extraExtensionIDs) {
  const Platform& platform = Platform::current();
  const auto ids = permittedIDs(extraExtensionIDs);
  const auto recordFiles = platform.extensionRecordFiles();
  std::vector<BrowserPresence> result;
  for (const BrowserKind& browser : browsers) {
    // The profiles of every install of the browser, sandboxed ones included.
    const auto installs = platform.installs(browser, applicationSupport);
    std::vector<Profile> profiles;
    for (const BrowserInstall& place : installs) {
      auto names = fileManager.contentsOfDirectory(place.dataFolder);
      if (!names) continue;
      for (const std::string& name : *names) {
        if (isProfileFolderName(name)) profiles.push_back({&place, place.dataFolder / name, {}});
      }
    }
    if (profiles.empty()) continue;

    std::vector<std::string> found;
    for (const auto& id : ids) {
      const bool hasFolder = std::any_of(profiles.begin(), profiles.end(), [&](const auto& p) {
        bool isDirectory = false;
        return fileManager.fileExists(p.folder / kExtensionsFolder / id / "", &isDirectory) &&
               isDirectory;
      });
      const bool recorded = !hasFolder && !recordFiles.empty() &&
                            std::any_of(profiles.begin(), profiles.end(), [&](auto& p) {
                              const auto& listed = recordedIn(p, fileManager, recordFiles);
                              return std::find(listed.begin(), listed.end(), id) != listed.end();
                            });
      if (hasFolder || recorded) found.push_back(id);
    }
    if (!found.empty()) result.push_back({browser, std::move(found)});
  }
  return result;
}

}  // namespace browser_bridge::ExtensionPresence
