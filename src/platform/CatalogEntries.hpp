#pragma once

// The browser catalog's texts, in read-only data: the one list of supported browsers. The
// BrowserKind values of BrowserCatalog::all() are made from it; the layouts' own tables are
// checked against it when they compile.

#include <array>
#include <string_view>

namespace browser_bridge::platform {

struct CatalogEntry {
  std::string_view name;
  std::string_view bundleID;
  std::string_view folder;  // the entry's id
};

// In the catalog's fixed order.
inline constexpr auto catalogEntries = std::to_array<CatalogEntry>({
    {"Chrome", "com.google.Chrome", "Google/Chrome"},
    {"Chrome Beta", "com.google.Chrome.beta", "Google/Chrome Beta"},
    {"Chrome Dev", "com.google.Chrome.dev", "Google/Chrome Dev"},
    {"Chrome Canary", "com.google.Chrome.canary", "Google/Chrome Canary"},
    {"Chrome for Testing", "com.google.chrome.for.testing", "Google/Chrome for Testing"},
    {"Chromium", "org.chromium.Chromium", "Chromium"},
    {"Edge", "com.microsoft.edgemac", "Microsoft Edge"},
    {"Edge Beta", "com.microsoft.edgemac.Beta", "Microsoft Edge Beta"},
    {"Edge Dev", "com.microsoft.edgemac.Dev", "Microsoft Edge Dev"},
    {"Edge Canary", "com.microsoft.edgemac.Canary", "Microsoft Edge Canary"},
    {"Brave", "com.brave.Browser", "BraveSoftware/Brave-Browser"},
    {"Vivaldi", "com.vivaldi.Vivaldi", "Vivaldi"},
    {"Opera", "com.operasoftware.Opera", "com.operasoftware.Opera"},
    {"Arc", "company.thebrowser.Browser", "Arc/User Data"},
});

// Whether `folder` is the id of a catalog entry.
constexpr bool isCatalogFolder(std::string_view folder) {
  for (const auto& entry : catalogEntries) {
    if (entry.folder == folder) return true;
  }
  return false;
}

}  // namespace browser_bridge::platform
