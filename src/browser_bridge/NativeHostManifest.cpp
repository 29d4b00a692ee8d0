#include "browser_bridge/NativeHostManifest.hpp"

#include <nlohmann/json.hpp>

#include "browser_bridge/Json.hpp"
#include "browser_bridge/Platform.hpp"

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
  const std::optional<Bytes> manifest =
      refusal ? std::nullopt : serialise(helperPath, extraExtensionIDs);
  if (!manifest && !refusal) {
    refusal = "The helper path is not valid UTF-8, so no manifest can name it.";
  }
  const Platform& platform = Platform::current();
  std::vector<InstallResult> results;
  for (const BrowserKind& browser : browsers) {
    const auto dataFolder = platform.dataFolder(browser, applicationSupport);
    if (!dataFolder) continue;
    bool isDirectory = false;
    if (!fileManager.fileExists(*dataFolder, &isDirectory) || !isDirectory) continue;

    const std::filesystem::path hostsFolder = *dataFolder / NativeHostManifest::hostsFolder / "";
    std::filesystem::path url = hostsFolder / fileName;
    if (refusal) {
      results.push_back({browser, std::move(url), Outcome::failed(*refusal)});
      continue;
    }
    if (fileManager.contents(url, kMaxExistingBytes) == manifest) {
      results.push_back({browser, std::move(url), Outcome::unchanged()});
      continue;
    }
    if (auto created = fileManager.createDirectory(hostsFolder, true); !created) {
      results.push_back(
          {browser, std::move(url), Outcome::failed(created.error().localizedDescription())});
      continue;
    }
    auto written = fileManager.writeAtomically(url, *manifest);
    results.push_back(
        {browser, std::move(url),
         written ? Outcome::written() : Outcome::failed(written.error().localizedDescription())});
  }
  return results;
}

}  // namespace browser_bridge::NativeHostManifest
