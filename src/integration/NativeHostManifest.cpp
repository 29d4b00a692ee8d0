#include "browser_bridge/NativeHostManifest.hpp"

#include <cerrno>
#include <utility>

#include <nlohmann/json.hpp>

#include "browser_bridge/Platform.hpp"
#include "integration/HelperCopies.hpp"
#include "wire/Json.hpp"

namespace browser_bridge::NativeHostManifest {
namespace {

constexpr std::string_view kDescription = "Velto for Mac";
// Larger files are not the manifest anyway; reading them in whole would only cost memory.
constexpr std::size_t kMaxExistingBytes = 1 << 20;

std::optional<std::string> serialise(std::string_view helperPath,
                                     std::span<const std::string> extraExtensionIDs) {
  nlohmann::json origins = nlohmann::json::array();
  for (const auto& origin : allowedOrigins(extraExtensionIDs)) origins.push_back(origin);
  const nlohmann::json manifest = {
      {"name", hostName}, {"description", kDescription},           {"path", helperPath},
      {"type", "stdio"},  {"allowed_origins", std::move(origins)},
  };
  auto text = json::writePretty(manifest);
  if (text) text->push_back('\n');
  return text;
}

// Clears what an interrupted write of ours left in the folders this install is written to: the
// temporary files of the manifest and, for a sandbox, of the helper copy (those older than
// FileManager::leftoverGrace, so that a run going on beside this one keeps its own). A folder of
// a sandbox is walked as every other write there is, never through a link. Failures are not
// this run's concern: what stays is shown by doctor, and the next run tries again. Gives how many
// went.
std::size_t clearLeftovers(const BrowserInstall& place, FileManager& fileManager) {
  const auto manifest = place.dataFolder / hostsFolder / fileName;
  const auto count = [](const auto& removed) { return removed ? removed->size() : 0; };
  if (!place.sandboxed()) return count(fileManager.removeLeftovers(manifest));
  const auto root = place.trustedRoot();
  return count(fileManager.removeLeftoversBelow(root, manifest)) +
         count(fileManager.removeLeftoversBelow(root, place.helperCopy()));
}

}  // namespace

bool isExtensionID(std::string_view text) {
  if (text.size() != 32) return false;
  for (const char c : text) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

std::vector<std::string> allowedOrigins(std::span<const std::string> extraExtensionIDs) {
  std::vector<std::string> origins;
  origins.reserve(extensionIDs.size() + extraExtensionIDs.size());
  for (const auto id : extensionIDs) {
    origins.push_back("chrome-extension://" + std::string(id) + "/");
  }
  for (const auto& id : extraExtensionIDs) origins.push_back("chrome-extension://" + id + "/");
  return origins;
}

Bytes data(std::string_view helperPath, std::span<const std::string> extraExtensionIDs) {
  return serialise(helperPath, extraExtensionIDs).value_or("\n");
}

std::string_view Outcome::name() const {
  switch (kind) {
    case Kind::failed:
      return "failed";
    case Kind::written:
      return "written";
    case Kind::unchanged:
      return "unchanged";
    case Kind::removed:
      return "removed";
    case Kind::absent:
      return "absent";
  }
  return "unknown";
}

std::vector<InstallResult> install(std::string_view helperPath,
                                   const std::filesystem::path& applicationSupport,
                                   std::span<const BrowserKind> browsers, FileManager& fileManager,
                                   std::span<const std::string> extraExtensionIDs) {
  std::optional<std::string> refusal;
  for (const auto& id : extraExtensionIDs) {
    if (!isExtensionID(id)) {
      refusal = "\xE2\x80\x9C" + id +
                "\xE2\x80\x9D is not an extension identifier (32 letters a to p), so no "
                "manifest was written.";
      break;
    }
  }
  if (!refusal && !serialise(helperPath, extraExtensionIDs)) {
    refusal = "The helper path is not valid UTF-8, so no manifest can name it.";
  }
  HelperCopies::Source copies(std::filesystem::path(helperPath), fileManager);
  const Platform& platform = Platform::current();
  std::vector<InstallResult> results;
  for (const BrowserKind& browser : browsers) {
    for (const BrowserInstall& place : platform.installs(browser, applicationSupport)) {
      bool isDirectory = false;
      if (!fileManager.fileExists(place.dataFolder, &isDirectory) || !isDirectory) continue;
      clearLeftovers(place, fileManager);

      const std::filesystem::path hostsFolder =
          place.dataFolder / NativeHostManifest::hostsFolder / "";
      std::filesystem::path url = hostsFolder / fileName;
      const auto fail = [&](std::string message) {
        results.push_back({browser, std::move(url), Outcome::failed(std::move(message))});
      };
      if (refusal) {
        fail(*refusal);
        continue;
      }
      // A sandboxed browser cannot start a program outside its sandbox: it gets a copy of the
      // helper in its own folder, and its manifest names the copy.
      bool copied = false;
      std::string named(helperPath);
      if (place.sandboxed()) {
        auto placed = copies.place(place);
        if (!placed) {
          fail(std::move(placed.error()));
          continue;
        }
        copied = *placed;
        named = place.helperCopy().string();
      } else if (platform.isInsideSandboxFolder(std::filesystem::path(helperPath))) {
        // A sandbox can rewrite any program in its folders; a browser outside the sandbox that
        // started one would run the sandbox's code as the user.
        fail("The helper \xE2\x80\x9C" + named +
             "\xE2\x80\x9D lies inside a sandboxed browser\xE2\x80\x99s folder, which the "
             "sandbox can change; a browser outside that sandbox must not start it.");
        continue;
      }
      const auto manifest = serialise(named, extraExtensionIDs);
      if (!manifest) {
        fail("The path \xE2\x80\x9C" + named +
             "\xE2\x80\x9D is not valid UTF-8, so no manifest can name it.");
        continue;
      }
      const auto root = place.trustedRoot();
      const auto existing = place.sandboxed()
                                ? fileManager.contentsBelow(root, url, kMaxExistingBytes)
                                : fileManager.contents(url, kMaxExistingBytes);
      if (existing == manifest) {
        results.push_back(
            {browser, std::move(url), copied ? Outcome::written() : Outcome::unchanged()});
        continue;
      }
      auto created = place.sandboxed() ? fileManager.createDirectoryBelow(root, hostsFolder)
                                       : fileManager.createDirectory(hostsFolder, true);
      if (!created) {
        fail(created.error().localizedDescription());
        continue;
      }
      auto written = place.sandboxed() ? fileManager.writeAtomicallyBelow(root, url, *manifest)
                                       : fileManager.writeAtomically(url, *manifest);
      if (!written) {
        fail(written.error().localizedDescription());
        continue;
      }
      results.push_back({browser, std::move(url), Outcome::written()});
    }
  }
  return results;
}

std::vector<SkippedInstall> skippedInstalls(const std::filesystem::path& applicationSupport,
                                            std::span<const BrowserKind> browsers,
                                            const FileManager& fileManager) {
  const Platform& platform = Platform::current();
  std::vector<SkippedInstall> skipped;
  for (const BrowserKind& browser : browsers) {
    for (const BrowserInstall& place : platform.installs(browser, applicationSupport)) {
      bool isDirectory = false;
      if (fileManager.fileExists(place.dataFolder, &isDirectory) && isDirectory) continue;
      std::string what;
      if (place.sandboxed()) {
        what = browser.name + " (" + std::string(place.kindName()) + " " + place.sandbox +
               ") is installed";
      } else if (const auto program = platform.nativeProgram(browser)) {
        what = browser.name + " is installed (" + program->string() + ")";
      } else {
        continue;
      }
      skipped.push_back({browser, place,
                         what + " but has never been started: its folder " +
                             place.dataFolder.string() +
                             " does not exist yet. Start it once, then install again."});
    }
  }
  return skipped;
}

std::vector<InstallResult> uninstall(const std::filesystem::path& applicationSupport,
                                     std::span<const BrowserKind> browsers,
                                     FileManager& fileManager) {
  const Platform& platform = Platform::current();
  std::vector<InstallResult> results;
  for (const BrowserKind& browser : browsers) {
    for (const BrowserInstall& place : platform.installs(browser, applicationSupport)) {
      bool isDirectory = false;
      const bool folderExists =
          fileManager.fileExists(place.dataFolder, &isDirectory) && isDirectory;
      std::filesystem::path url = place.dataFolder / hostsFolder / fileName;
      // Temporary files of ours that an interrupted install left count as ours to remove.
      bool removed = (folderExists || place.sandboxed()) && clearLeftovers(place, fileManager) > 0;
      std::optional<std::string> failure;
      if (!place.sandboxed()) {
        if (!folderExists) continue;
        if (auto done = fileManager.removeFile(url)) {
          removed = *done;
        } else {
          failure = done.error().localizedDescription();
        }
      } else {
        // The sandbox's folders are removed from through descriptors: the manifest, then the
        // copy, then the copy's folder when nothing else of the sandbox's is in it.
        using Entry = FileManager::Entry;
        const auto root = place.trustedRoot();
        const std::pair<std::filesystem::path, Entry> steps[] = {
            {url, Entry::regularFile},
            {place.helperCopy(), Entry::regularFile},
            {place.helperCopy().parent_path(), Entry::emptyFolder},
        };
        for (const auto& [path, entry] : steps) {
          auto done = fileManager.removeBelow(root, path, entry);
          if (!done) {
            if (entry == Entry::emptyFolder && done.error().code == ENOTEMPTY) break;
            failure = done.error().localizedDescription();
            break;
          }
          removed = removed || *done;
        }
        if (!folderExists && !removed && !failure) continue;
      }
      results.push_back({browser, std::move(url),
                         failure ? Outcome::failed(std::move(*failure))
                                 : (removed ? Outcome::removed() : Outcome::absent())});
    }
  }
  return results;
}

}  // namespace browser_bridge::NativeHostManifest
