#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace browser_bridge {

namespace BrowserCatalog {

// The product's extension, by the identifiers it has in the stores, in this order: Chrome Web
// Store, Microsoft Edge add-ons, and the third identifier. The native host manifest allows these.
inline constexpr auto extensionIDs = std::to_array<std::string_view>({
    "jnfkhagpcedblmoijpkgfhanclebodmh",
    "bmgchdpkelfajoinhcpbmkdgelaifojn",
    "pcjeidnbkalhmgofcejpbndikhlgamfo",
});

}  // namespace BrowserCatalog

// One supported Chromium-family browser: how it is named, the application bundle identifiers
// of a running copy, and its data folder relative to the user's Application Support directory.
// A plain value; callers may build entries of their own.
struct BrowserKind {
  std::string name;                    // display name, e.g. "Chrome Beta"
  std::vector<std::string> bundleIDs;  // compared without regard to case
  std::string folder;                  // may hold "/", e.g. "Google/Chrome"

  // The entry's identity in lists and maps: its folder.
  const std::string& id() const { return folder; }

  // The identifier of the product's extension in the store that serves this browser: the
  // Microsoft Edge add-ons identifier when `folder` begins with "Microsoft Edge" (case-sensitive),
  // else the Chrome Web Store identifier.
  std::string_view storeExtensionID() const;

  // Whether `bundleID` names this browser: equal to one of `bundleIDs` ignoring case, or such an
  // identifier followed by ".app." and at least one more character (an installed web app of the
  // browser). An entry without bundle identifiers never matches.
  //
  // Case is folded by full Unicode lower-casing without a locale, per code point on both sides:
  // each code point becomes its full lower-case mapping (the simple mapping, or the
  // unconditional rule of the Unicode special casing where there is one, so U+0130 becomes "i"
  // and U+0307; no language or context rules, no normalisation), following Unicode 15.0.0.
  // Bytes that are not valid UTF-8 are compared as they are. "At least one more character"
  // counts code points, except that a combining mark right after ".app." does not count on its
  // own, since it would merge with the dot into one perceived character.
  bool matches(std::string_view bundleID) const;

  // `base` / `folder` as a directory ("/" in the folder gives nested directories).
  std::filesystem::path folderURL(const std::filesystem::path& base) const;

  bool operator==(const BrowserKind&) const = default;
};

// The fixed, ordered list of the supported browsers and lookups in it.
namespace BrowserCatalog {

// The entries, in their fixed order. Their texts are constants in read-only data (in the source
// tree: src/platform/CatalogEntries.hpp); the BrowserKind values over them are made once, on the
// first call (thread-safe), and live until the process ends. Later calls allocate nothing and
// never fail.
std::span<const BrowserKind> all();

// The user's Application Support directory (FileManager::defaultManager()), computed afresh on
// every call. Nothing is created.
std::filesystem::path applicationSupport();

// The first entry of all() whose matches() accepts `bundleID`, or null for none (also for an
// absent identifier). The pointer refers into all() and stays valid for the process's life.
const BrowserKind* browser(std::optional<std::string_view> bundleID);

}  // namespace BrowserCatalog

}  // namespace browser_bridge

// Hashes the name, the number of bundle identifiers, each identifier and the folder, so that a
// BrowserKind can key an unordered map.
template <>
struct std::hash<browser_bridge::BrowserKind> {
  std::size_t operator()(const browser_bridge::BrowserKind& kind) const noexcept;
};
