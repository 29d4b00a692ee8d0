#include "browser_bridge/ExtensionPresence.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "browser_bridge/NativeHostManifest.hpp"
#include "browser_bridge/Platform.hpp"
#include "wire/Json.hpp"

namespace browser_bridge::ExtensionPresence {
namespace {

constexpr std::string_view kDefaultProfile = "Default";
constexpr std::string_view kNumberedProfile = "Profile ";
constexpr std::string_view kExtensionsFolder = "Extensions";

// One pass over a record file's events that follows the path extensions.settings.<id> and keeps,
// for each key met there, whether its value is an object, and nothing else. It answers what
// json::parse followed by a look-up would, without building the document: nlohmann::json keeps
// the last of repeated keys, so a repeated "extensions" or "settings" key starts over and a
// repeated identifier takes its last value; nesting deeper than json::maxDepth stops the pass.
// With `wanted` given, keys outside it are not kept.
class RecordReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit RecordReader(const std::vector<std::string>* wanted) : wanted_(wanted) {}

  // Keys of extensions.settings whose last value is an object, in ascending byte order; valid
  // only when the whole text was read without error.
  std::vector<std::string> recorded() const {
    std::vector<std::string> ids;
    for (const auto& [id, isObject] : entries_) {
      if (isObject) ids.push_back(id);
    }
    return ids;
  }

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }

  bool start_object(std::size_t) override {
    if (++depth_ > json::maxDepth) return false;
    switch (next_) {
      case Next::extensions:
        inExtensions_ = true;
        break;
      case Next::settings:
        inSettings_ = true;
        break;
      case Next::entry:
        if (entry_ != nullptr) *entry_ = true;
        break;
      case Next::other:
        break;
    }
    next_ = Next::other;
    return true;
  }

  bool start_array(std::size_t) override {
    if (++depth_ > json::maxDepth) return false;
    next_ = Next::other;
    return true;
  }

  bool end_object() override { return end(); }
  bool end_array() override { return end(); }

  bool key(string_t& key) override {
    next_ = Next::other;
    if (depth_ == 1) {
      if (key == "extensions") {
        entries_.clear();
        next_ = Next::extensions;
      }
    } else if (depth_ == 2 && inExtensions_) {
      if (key == "settings") {
        entries_.clear();
        next_ = Next::settings;
      }
    } else if (depth_ == 3 && inSettings_) {
      entry_ = nullptr;
      if (wanted_ == nullptr ||
          std::find(wanted_->begin(), wanted_->end(), key) != wanted_->end()) {
        entry_ = &entries_.insert_or_assign(key, false).first->second;
      }
      next_ = Next::entry;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // What the next value is: the top-level "extensions" value, its "settings" value, one entry of
  // those settings, or anything else.
  enum class Next { other, extensions, settings, entry };

  bool value() {
    next_ = Next::other;
    return true;
  }

  bool end() {
    if (depth_ == 2) inExtensions_ = false;
    if (depth_ == 3) inSettings_ = false;
    --depth_;
    next_ = Next::other;
    return true;
  }

  const std::vector<std::string>* wanted_;
  std::map<std::string, bool> entries_;
  bool* entry_ = nullptr;
  int depth_ = 0;
  Next next_ = Next::other;
  bool inExtensions_ = false;  // inside the top-level "extensions" object (depth 2)
  bool inSettings_ = false;    // inside its "settings" object (depth 3)
};

// The keys of extensions.settings in `recordFile` whose values are objects (only those of
// `wanted` when given); none when the text is not strict JSON or nests too deep.
std::vector<std::string> readRecords(std::string_view recordFile,
                                     const std::vector<std::string>* wanted) {
  // As json::parse: a raw 0x00 would end the input for the parser underneath.
  if (recordFile.find('\0') != std::string_view::npos) return {};
  RecordReader reader(wanted);
  if (!nlohmann::json::sax_parse(recordFile.begin(), recordFile.end(), &reader)) return {};
  return reader.recorded();
}

// One install of a browser as the scan goes through it: what is left of its budget.
struct InstallBudget {
  const BrowserInstall* install;
  std::size_t bytesLeft;  // of record files; SIZE_MAX for a native install
};

// One profile folder of one install, and the permitted identifiers its record files list, read
// on first need.
struct Profile {
  std::size_t install;  // its install's index in the scan's budgets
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

// Every permitted identifier that the record files of `profile` list, read once. A file larger
// than what is left of its install's budget is not read (the file manager refuses it by its size
// before reading) and lists nothing.
const std::vector<std::string>& recordedIn(Profile& profile, std::vector<InstallBudget>& budgets,
                                           const FileManager& fileManager,
                                           const std::vector<std::string>& files,
                                           const std::vector<std::string>& ids) {
  if (profile.recorded) return *profile.recorded;
  profile.recorded.emplace();
  InstallBudget& budget = budgets.at(profile.install);
  const BrowserInstall& install = *budget.install;
  for (const auto& name : files) {
    const std::size_t limit = std::min(maxRecordFileBytes, budget.bytesLeft);
    if (limit == 0) break;
    const auto path = profile.folder / name;
    const auto bytes = install.sandboxed()
                           ? fileManager.contentsBelow(install.trustedRoot(), path, limit)
                           : fileManager.contents(path, limit);
    if (!bytes) continue;
    if (budget.bytesLeft != SIZE_MAX) budget.bytesLeft -= bytes->size();
    for (auto& id : readRecords(*bytes, &ids)) profile.recorded->push_back(std::move(id));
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
  return readRecords(recordFile, nullptr);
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
    // The profiles of every install of the browser, sandboxed ones included, those within a
    // sandboxed install's budget.
    const auto installs = platform.installs(browser, applicationSupport);
    // Profiles refer to their install's budget by index: the list grows as installs are read.
    std::vector<InstallBudget> budgets;
    std::vector<Profile> profiles;
    for (const BrowserInstall& place : installs) {
      // A sandbox's data folder is read only up to maxSandboxedEntries entries, without
      // following links; the user's own are read whole.
      const bool sandboxed = place.sandboxed();
      auto names = sandboxed ? fileManager.listBelow(place.trustedRoot(), place.dataFolder,
                                                     maxSandboxedEntries)
                             : fileManager.contentsOfDirectory(place.dataFolder);
      if (!names) continue;
      budgets.push_back({&place, sandboxed ? maxSandboxedRecordBytes : SIZE_MAX});
      std::size_t kept = 0;
      for (const std::string& name : *names) {
        if (sandboxed && kept == maxSandboxedProfiles) break;
        if (!isProfileFolderName(name)) continue;
        profiles.push_back({budgets.size() - 1, place.dataFolder / name, {}});
        ++kept;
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
                              const auto& listed =
                                  recordedIn(p, budgets, fileManager, recordFiles, ids);
                              return std::find(listed.begin(), listed.end(), id) != listed.end();
                            });
      if (hasFolder || recorded) found.push_back(id);
    }
    if (!found.empty()) result.push_back({browser, std::move(found)});
  }
  return result;
}

}  // namespace browser_bridge::ExtensionPresence
