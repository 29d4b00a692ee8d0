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

// Why no manifest may be written at all: an extra extension ID that is none, or a helper path
// that no manifest can hold.
std::optional<std::string> refusalFor(std::string_view helperPath,
                                      std::span<const std::string> extraExtensionIDs) {
  for (const auto& id : extraExtensionIDs) {
    if (!isExtensionID(id)) {
      return "\xE2\x80\x9C" + id +
             "\xE2\x80\x9D is not an extension identifier (32 letters a to p), so no "
             "manifest was written.";
    }
  }
  if (!serialise(helperPath, extraExtensionIDs)) {
    return "The helper path is not valid UTF-8, so no manifest can name it.";
  }
  return std::nullopt;
}

// The manifest's folder and file in a sandbox's folders: reached from its trusted root through
// the file manager's *Below calls, so that a link the sandbox planted is never followed.
struct BelowTrustedRoot {
  FileManager& files;
  std::filesystem::path root;

  std::optional<Bytes> contents(const std::filesystem::path& path) const {
    return files.contentsBelow(root, path, kMaxExistingBytes);
  }
  std::expected<void, FileError> createFolder(const std::filesystem::path& path) const {
    return files.createDirectoryBelow(root, path);
  }
  std::expected<void, FileError> write(const std::filesystem::path& path,
                                       std::string_view bytes) const {
    return files.writeAtomicallyBelow(root, path, bytes);
  }
};

// The manifest's folder and file of a native browser, reached as the user keeps them.
struct AsTheUserKeepsThem {
  FileManager& files;

  std::optional<Bytes> contents(const std::filesystem::path& path) const {
    return files.contents(path, kMaxExistingBytes);
  }
  std::expected<void, FileError> createFolder(const std::filesystem::path& path) const {
    return files.createDirectory(path, true);
  }
  std::expected<void, FileError> write(const std::filesystem::path& path,
                                       std::string_view bytes) const {
    return files.writeAtomically(path, bytes);
  }
};

// Writes `manifest` at `url` in `folder` unless the file holds those bytes already (then it is
// unchanged, or written when the helper copy it names was).
template <typename Files>
Outcome writeManifest(const Files& files, const std::filesystem::path& folder,
                      const std::filesystem::path& url, const std::string& manifest, bool copied) {
  if (files.contents(url) == manifest) return copied ? Outcome::written() : Outcome::unchanged();
  if (auto created = files.createFolder(folder); !created) {
    return Outcome::failed(created.error().localizedDescription());
  }
  if (auto written = files.write(url, manifest); !written) {
    return Outcome::failed(written.error().localizedDescription());
  }
  return Outcome::written();
}

// The helper that a manifest names, and whether placing it wrote a copy.
struct NamedHelper {
  std::string path;
  bool copied = false;
};

// Writes the manifest of each install whose folder exists, for one run of install().
class ManifestWriter {
 public:
  ManifestWriter(std::string_view helperPath, std::span<const std::string> extraExtensionIDs,
                 FileManager& fileManager, const Platform& platform)
      : helperPath_(helperPath),
        extraExtensionIDs_(extraExtensionIDs),
        fileManager_(fileManager),
        platform_(platform),
        copies_(std::filesystem::path(helperPath), fileManager) {}

  // The manifest `url`, in `hostsFolder`, of `place`, and the copy of the helper it names.
  Outcome write(const BrowserInstall& place, const std::filesystem::path& hostsFolder,
                const std::filesystem::path& url) {
    auto helper = helperFor(place);
    if (!helper) return Outcome::failed(std::move(helper.error()));
    const auto manifest = serialise(helper->path, extraExtensionIDs_);
    if (!manifest) {
      return Outcome::failed("The path \xE2\x80\x9C" + helper->path +
                             "\xE2\x80\x9D is not valid UTF-8, so no manifest can name it.");
    }
    if (place.sandboxed()) {
      return writeManifest(BelowTrustedRoot{fileManager_, place.trustedRoot()}, hostsFolder, url,
                           *manifest, helper->copied);
    }
    return writeManifest(AsTheUserKeepsThem{fileManager_}, hostsFolder, url, *manifest,
                         helper->copied);
  }

 private:
  // A sandboxed browser cannot start a program outside its sandbox: it gets a copy of the helper
  // in its own folder, and its manifest names the copy.
  std::expected<NamedHelper, std::string> helperFor(const BrowserInstall& place) {
    if (place.sandboxed()) {
      auto placed = copies_.place(place);
      if (!placed) return std::unexpected(std::move(placed.error()));
      return NamedHelper{place.helperCopy().string(), *placed};
    }
    if (platform_.isInsideSandboxFolder(std::filesystem::path(helperPath_))) {
      // A sandbox can rewrite any program in its folders; a browser outside the sandbox that
      // started one would run the sandbox's code as the user.
      return std::unexpected("The helper \xE2\x80\x9C" + std::string(helperPath_) +
                             "\xE2\x80\x9D lies inside a sandboxed browser\xE2\x80\x99s folder, "
                             "which the sandbox can change; a browser outside that sandbox must "
                             "not start it.");
    }
    return NamedHelper{std::string(helperPath_), false};
  }

  const std::string_view helperPath_;
  const std::span<const std::string> extraExtensionIDs_;
  FileManager& fileManager_;
  const Platform& platform_;
  HelperCopies::Source copies_;
};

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
  const std::optional<std::string> refusal = refusalFor(helperPath, extraExtensionIDs);
  const Platform& platform = Platform::current();
  ManifestWriter writer(helperPath, extraExtensionIDs, fileManager, platform);
  std::vector<InstallResult> results;
  for (const BrowserKind& browser : browsers) {
    for (const BrowserInstall& place : platform.installs(browser, applicationSupport)) {
      bool isDirectory = false;
      if (!fileManager.fileExists(place.dataFolder, &isDirectory) || !isDirectory) continue;
      clearLeftovers(place, fileManager);
      const std::filesystem::path hostsFolder =
          place.dataFolder / NativeHostManifest::hostsFolder / "";
      std::filesystem::path url = hostsFolder / fileName;
      Outcome outcome = refusal ? Outcome::failed(*refusal) : writer.write(place, hostsFolder, url);
      results.push_back({browser, std::move(url), std::move(outcome)});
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
