#include "browser_bridge/Doctor.hpp"

#include <unistd.h>

#include <algorithm>

#include "browser_bridge/Json.hpp"
#include "browser_bridge/NativeHostManifest.hpp"
#include "browser_bridge/SandboxSockets.hpp"
#include "browser_bridge/UnixSocket.hpp"

namespace browser_bridge {
namespace {

constexpr std::size_t kMaxManifestBytes = 1 << 20;
constexpr std::size_t kMaxHelperBytes = 256u << 20;

bool isDirectory(const FileManager& files, const std::filesystem::path& path) {
  bool directory = false;
  return files.fileExists(path, &directory) && directory;
}

DoctorRow::Manifest judgeManifest(const FileManager& files, const std::filesystem::path& path,
                                  const std::string& helper,
                                  std::span<const std::string> extraExtensionIDs) {
  if (!files.fileExists(path)) return DoctorRow::Manifest::missing;
  const auto bytes = files.contents(path, kMaxManifestBytes);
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

DoctorRow::Helper judgeHelper(const FileManager& files, const std::filesystem::path& path) {
  if (!files.fileExists(path)) return DoctorRow::Helper::missing;
  return files.isExecutableFile(path) ? DoctorRow::Helper::ok : DoctorRow::Helper::notExecutable;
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
                                  std::span<const std::string> extraExtensionIDs) {
  const std::string install = installCommand(helper, extraExtensionIDs);
  if (!folderExists) {
    return "start " + describe(row) +
           " once so that it makes its profile folder, then run: " + install;
  }
  if (row.ready()) return std::nullopt;
  if (!row.install.sandboxed() && row.helper != DoctorRow::Helper::ok) {
    return "put the VeltoBridge helper at " + helper.string() +
           (row.helper == DoctorRow::Helper::notExecutable ? " (it must be executable)" : "") +
           " or name yours with --helper, then run: " + install;
  }
  return install;
}

}  // namespace

std::string_view DoctorRow::name(Manifest manifest) {
  switch (manifest) {
    case Manifest::ok:
      return "ok";
    case Manifest::missing:
      return "missing";
    case Manifest::different:
      return "different";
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
  std::optional<std::optional<Bytes>> helperBytes;  // read once, when a copy is compared
  std::vector<DoctorRow> rows;
  for (const BrowserKind& browser : BrowserCatalog::all()) {
    for (const BrowserInstall& place : platform.installs(browser, applicationSupport)) {
      const bool folderExists = isDirectory(fileManager, place.dataFolder);
      if (!folderExists && !place.sandboxed()) continue;
      DoctorRow row;
      row.browser = browser;
      row.install = place;
      row.manifestPath =
          place.dataFolder / NativeHostManifest::hostsFolder / NativeHostManifest::fileName;
      row.helperPath = place.sandboxed() ? place.helperCopy() : helper;
      row.manifest =
          judgeManifest(fileManager, row.manifestPath, row.helperPath.string(), extraExtensionIDs);
      row.helper = judgeHelper(fileManager, row.helperPath);
      if (place.sandboxed()) {
        if (row.helper != DoctorRow::Helper::missing) {
          if (!helperBytes) helperBytes = fileManager.contents(helper, kMaxHelperBytes);
          row.helperCurrent =
              *helperBytes && fileManager.contents(row.helperPath, kMaxHelperBytes) == *helperBytes;
        }
        row.socketReachable =
            !place.socketLink().empty() && SandboxSockets::isLinkOf(place.socketLink(), socketPath);
      }
      row.fix = fixFor(row, folderExists, helper, extraExtensionIDs);
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

bool Doctor::isListening(const std::filesystem::path& socketPath) {
  const auto fd = UnixSocket::connect(socketPath.string());
  if (!fd) return false;
  ::close(*fd);
  return true;
}

}  // namespace browser_bridge
