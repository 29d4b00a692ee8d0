#include "browser_bridge/NativeHostManifest.hpp"

#include <nlohmann/json.hpp>

#include "browser_bridge/Json.hpp"

namespace browser_bridge::NativeHostManifest {
namespace {

constexpr std::string_view kDescription = "Velto for Mac";
// Larger files are not the manifest anyway; reading them in whole would only cost memory.
constexpr std::size_t kMaxExistingBytes = 1 << 20;

std::optional<std::string> serialise(std::string_view helperPath) {
  nlohmann::json origins = nlohmann::json::array();
  for (const auto& origin : allowedOrigins()) origins.push_back(origin);
  const nlohmann::json manifest = {
      {"name", hostName}, {"description", kDescription},           {"path", helperPath},
      {"type", "stdio"},  {"allowed_origins", std::move(origins)},
  };
  auto text = json::writePretty(manifest);
  if (text) text->push_back('\n');
  return text;
}

}  // namespace

std::vector<std::string> allowedOrigins() {
  std::vector<std::string> origins;
  origins.reserve(extensionIDs.size());
  for (const auto id : extensionIDs) {
    origins.push_back("chrome-extension://" + std::string(id) + "/");
  }
  return origins;
}

Bytes data(std::string_view helperPath) {
  return serialise(helperPath).value_or("\n");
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
                                   std::span<const BrowserKind> browsers,
                                   FileManager& fileManager) {
  const std::optional<Bytes> manifest = serialise(helperPath);
  std::vector<InstallResult> results;
  for (const BrowserKind& browser : browsers) {
    const std::filesystem::path dataFolder = browser.folderURL(applicationSupport);
    bool isDirectory = false;
    if (!fileManager.fileExists(dataFolder, &isDirectory) || !isDirectory) continue;

    const std::filesystem::path hostsFolder = dataFolder / NativeHostManifest::hostsFolder / "";
    std::filesystem::path url = hostsFolder / fileName;
    if (!manifest) {
      results.push_back({browser, std::move(url),
                         Outcome::failed("The helper path is not valid UTF-8, so no manifest "
                                         "can name it.")});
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
