#include "browser_bridge/Doctor.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "browser_bridge/NativeHostManifest.hpp"
#include "integration/SandboxSockets.hpp"
#include "platform/System.hpp"
#include "wire/Json.hpp"
#include "wire/UnixSocket.hpp"

namespace browser_bridge {
namespace {

constexpr std::size_t kMaxManifestBytes = 1 << 20;
constexpr std::size_t kMaxHelperBytes = 256u << 20;

bool isDirectory(const FileManager& files, const std::filesystem::path& path) {
  bool directory = false;
  return files.fileExists(path, &directory) && directory;
}

// Whether something, a link included, is at `path`.
bool entryExists(const std::filesystem::path& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0;
}

// The program a manifest names, when it is a manifest with a "path".
std::optional<std::string> namedProgram(const std::optional<Bytes>& bytes) {
  const auto value = bytes ? json::parse(*bytes) : std::nullopt;
  if (!value || !value->is_object()) return std::nullopt;
  const auto found = value->find("path");
  if (found == value->end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The program that a manifest of this host ("name" is the host's name) names, when it names one.
std::optional<std::string> hostsProgram(const std::optional<Bytes>& bytes) {
  const auto value = bytes ? json::parse(*bytes) : std::nullopt;
  if (!value || !value->is_object()) return std::nullopt;
  const auto name = value->find("name");
  if (name == value->end() || *name != NativeHostManifest::hostName) return std::nullopt;
  return namedProgram(bytes);
}

DoctorRow::Manifest judgeManifest(const std::optional<Bytes>& bytes, bool exists,
                                  const std::string& helper,
                                  std::span<const std::string> extraExtensionIDs) {
  if (!exists) return DoctorRow::Manifest::missing;
  const auto value = bytes ? json::parse(*bytes) : std::nullopt;
  if (!value || !value->is_object()) return DoctorRow::Manifest::different;
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto found = value->find(key);
    if (found == value->end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  const auto origins = value->find("allowed_origins");
  if (text("name") != NativeHostManifest::hostName || text("type") != "stdio" ||
      text("path") != helper || origins == value->end() || !origins->is_array()) {
    return DoctorRow::Manifest::different;
  }
  for (const auto& origin : NativeHostManifest::allowedOrigins(extraExtensionIDs)) {
    if (std::find(origins->begin(), origins->end(), origin) == origins->end()) {
      return DoctorRow::Manifest::different;
    }
  }
  return DoctorRow::Manifest::ok;
}

DoctorRow::Helper judgeHelper(const FileManager& files, const BrowserInstall& place,
                              const std::filesystem::path& path) {
  if (place.sandboxed()) {
    // Inside a sandbox's folder nothing is followed: a link there is not a usable copy.
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0) return DoctorRow::Helper::missing;
    if (!S_ISREG(info.st_mode)) return DoctorRow::Helper::notExecutable;
    return files.isExecutableFile(path) ? DoctorRow::Helper::ok : DoctorRow::Helper::notExecutable;
  }
  if (!files.fileExists(path)) return DoctorRow::Helper::missing;
  return files.isExecutableFile(path) ? DoctorRow::Helper::ok : DoctorRow::Helper::notExecutable;
}

// The temporary files of ours left in the folders the installer writes for `place`.
std::vector<std::filesystem::path> leftoversOf(const FileManager& files,
                                               const BrowserInstall& place,
                                               const std::filesystem::path& manifest) {
  std::vector<std::filesystem::path> paths;
  const auto add = [&](const auto& found) {
    if (!found) return;
    for (const auto& leftover : *found) paths.push_back(leftover.path);
  };
  if (!place.sandboxed()) {
    add(files.leftovers(manifest));
  } else {
    add(files.leftoversBelow(place.trustedRoot(), manifest));
    add(files.leftoversBelow(place.trustedRoot(), place.helperCopy()));
  }
  return paths;
}

std::string installCommand(const std::filesystem::path& helper,
                           std::span<const std::string> extraExtensionIDs) {
  std::string command = "velto-host install-manifests --helper '" + helper.string() + "'";
  for (const auto& id : extraExtensionIDs) command += " --allow-extension " + id;
  return command;
}

std::string describe(const DoctorRow& row) {
  std::string text = row.browser.name;
  if (row.install.sandboxed()) {
    text += " (" + std::string(row.install.kindName()) + " " + row.install.sandbox + ")";
  }
  return text;
}

std::optional<std::string> fixFor(const DoctorRow& row, bool folderExists,
                                  const std::filesystem::path& helper,
                                  std::span<const std::string> extraExtensionIDs,
                                  const std::optional<std::string>& sandboxedProgram) {
  const std::string install = installCommand(helper, extraExtensionIDs);
  if (sandboxedProgram) {
    return "the manifest names " + *sandboxedProgram +
           ", inside a sandboxed browser's folder, which the sandbox can change: a browser "
           "outside the sandbox must never start it; remove " +
           row.manifestPath.string() + " and run: " + install;
  }
  if (!folderExists) {
    // A browser makes its data folder when it first starts; the installer never makes one.
    return "start " + describe(row) + " once, then run: " + install;
  }
  if (row.helperCurrent == false) {
    return "the copy of the helper at " + row.helperPath.string() + " differs from " +
           helper.string() + " (an older copy may lack fixes); run: " + install;
  }
  if (row.ready()) return std::nullopt;
  if (!row.install.sandboxed() && row.helper != DoctorRow::Helper::ok) {
    return "put the VeltoBridge helper at " + helper.string() +
           (row.helper == DoctorRow::Helper::notExecutable ? " (it must be executable)" : "") +
           " or name yours with --helper, then run: " + install;
  }
  return install;
}

// The fix for a row whose folders hold the temporary files of an interrupted install.
std::string leftoversFix(const std::vector<std::filesystem::path>& leftovers,
                         const std::filesystem::path& helper,
                         std::span<const std::string> extraExtensionIDs) {
  return "an interrupted install left " + std::to_string(leftovers.size()) +
         (leftovers.size() == 1 ? " temporary file" : " temporary files") + " (" +
         leftovers.front().string() + (leftovers.size() > 1 ? ", ..." : "") +
         "); run: " + installCommand(helper, extraExtensionIDs) +
         " (or, to leave, velto-host uninstall-manifests), which clears them";
}

// A manifest as found: its bytes, when they could be read, and whether anything is there.
struct FoundManifest {
  std::optional<Bytes> bytes;
  bool exists = false;
};

// One run of Doctor::check: what each row is judged against, and the helper's bytes, read once
// when a copy is first compared.
class RowJudge {
 public:
  RowJudge(const std::filesystem::path& helper, const std::filesystem::path& socketPath,
           std::span<const std::string> extraExtensionIDs, const FileManager& fileManager,
           const Platform& platform)
      : helper_(helper),
        socketPath_(socketPath),
        extraExtensionIDs_(extraExtensionIDs),
        fileManager_(fileManager),
        platform_(platform) {}

  DoctorRow judge(const BrowserKind& browser, const BrowserInstall& place, bool folderExists) {
    DoctorRow row;
    row.browser = browser;
    row.install = place;
    row.manifestPath =
        place.dataFolder / NativeHostManifest::hostsFolder / NativeHostManifest::fileName;
    row.helperPath = place.sandboxed() ? place.helperCopy() : helper_;
    const FoundManifest found = readManifest(place, row.manifestPath);
    row.manifest =
        judgeManifest(found.bytes, found.exists, row.helperPath.string(), extraExtensionIDs_);
    const std::optional<std::string> sandboxedProgram = sandboxedProgramOf(place, found.bytes);
    if (sandboxedProgram) row.manifest = DoctorRow::Manifest::different;
    row.helper = judgeHelper(fileManager_, place, row.helperPath);
    if (place.sandboxed()) judgeSandbox(place, row);
    row.fix = fixFor(row, folderExists, helper_, extraExtensionIDs_, sandboxedProgram);
    row.leftovers = leftoversOf(fileManager_, place, row.manifestPath);
    if (!row.leftovers.empty() && !row.fix) {
      row.fix = leftoversFix(row.leftovers, helper_, extraExtensionIDs_);
    }
    if (row.manifest == DoctorRow::Manifest::different && !sandboxedProgram &&
        row.helper == DoctorRow::Helper::ok) {
      judgeNamedProgram(found.bytes, row);
    }
    return row;
  }

 private:
  // A sandbox's folder is read without following links; a native one as the user keeps it.
  FoundManifest readManifest(const BrowserInstall& place, const std::filesystem::path& path) const {
    if (place.sandboxed()) {
      return {fileManager_.contentsBelow(place.trustedRoot(), path, kMaxManifestBytes),
              entryExists(path)};
    }
    return {fileManager_.contents(path, kMaxManifestBytes), fileManager_.fileExists(path)};
  }

  // A browser outside any sandbox must never start a program that a sandbox can change: the
  // program its manifest names when it is one.
  std::optional<std::string> sandboxedProgramOf(const BrowserInstall& place,
                                                const std::optional<Bytes>& bytes) const {
    if (place.sandboxed()) return std::nullopt;
    if (auto named = namedProgram(bytes); named && platform_.isInsideSandboxFolder(*named)) {
      return named;
    }
    return std::nullopt;
  }

  // Whether the sandbox's copy of the helper holds the helper's bytes, and whether the
  // application's socket reaches into the sandbox.
  void judgeSandbox(const BrowserInstall& place, DoctorRow& row) {
    if (row.helper != DoctorRow::Helper::missing) {
      if (!helperBytes_) helperBytes_ = fileManager_.contents(helper_, kMaxHelperBytes);
      // A copy larger than the helper differs and is not read: the file manager judges it by its
      // size first.
      row.helperCurrent =
          *helperBytes_ && fileManager_.contentsBelow(place.trustedRoot(), row.helperPath,
                                                      (*helperBytes_)->size()) == *helperBytes_;
    }
    row.socketReachable =
        !place.socketLink().empty() && SandboxSockets::reaches(place.socketLink(), socketPath_);
  }

  // This host's manifest naming a program that is gone (removed with its package, or a build
  // deleted) while the helper expected is there: the browser finds the host but cannot start it.
  // Mend it, or take it away.
  void judgeNamedProgram(const std::optional<Bytes>& bytes, DoctorRow& row) const {
    if (auto named = hostsProgram(bytes);
        named && *named != row.helperPath.string() && !entryExists(*named)) {
      row.manifest = DoctorRow::Manifest::broken;
      row.fix = "the manifest names " + *named +
                ", which no longer exists (removed with its package?); to use the bridge, "
                "run: " +
                installCommand(helper_, extraExtensionIDs_) +
                "; to leave it, run: velto-host uninstall-manifests";
    }
  }

  const std::filesystem::path& helper_;
  const std::filesystem::path& socketPath_;
  const std::span<const std::string> extraExtensionIDs_;
  const FileManager& fileManager_;
  const Platform& platform_;
  std::optional<std::optional<Bytes>> helperBytes_;  // read once, when a copy is compared
};

}  // namespace

std::string_view DoctorRow::name(Manifest manifest) {
  switch (manifest) {
    case Manifest::ok:
      return "ok";
    case Manifest::missing:
      return "missing";
    case Manifest::different:
      return "different";
    case Manifest::broken:
      return "broken";
  }
  return "missing";
}

std::string_view DoctorRow::name(Helper helper) {
  switch (helper) {
    case Helper::ok:
      return "ok";
    case Helper::missing:
      return "missing";
    case Helper::notExecutable:
      return "not executable";
  }
  return "missing";
}

std::vector<DoctorRow> Doctor::check(const std::filesystem::path& helper,
                                     const std::filesystem::path& applicationSupport,
                                     const std::filesystem::path& socketPath,
                                     std::span<const std::string> extraExtensionIDs,
                                     const FileManager& fileManager) {
  const Platform& platform = Platform::current();
  RowJudge judge(helper, socketPath, extraExtensionIDs, fileManager, platform);
  std::vector<DoctorRow> rows;
  for (const BrowserKind& browser : BrowserCatalog::all()) {
    for (const BrowserInstall& place : platform.installs(browser, applicationSupport)) {
      const bool folderExists = isDirectory(fileManager, place.dataFolder);
      // A native browser that never ran has no folder yet, but its program says it is there.
      if (!folderExists && !place.sandboxed() && !platform.nativeProgram(browser)) continue;
      rows.push_back(judge.judge(browser, place, folderExists));
    }
  }
  return rows;
}

bool Doctor::isListening(const std::filesystem::path& socketPath) {
  struct stat info{};
  if (::lstat(socketPath.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
  // Asked of the system's socket list, so that the application sees no connection come and go.
  if (const auto listening = platform::listeningAt(socketPath)) return *listening;
  const auto fd = UnixSocket::connect(socketPath.string());
  if (!fd) return false;
  ::close(*fd);
  return true;
}

}  // namespace browser_bridge
