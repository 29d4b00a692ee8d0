#include "browser_bridge/BrowserCatalog.hpp"

#include <locale.h>
#include <wchar.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "browser_bridge/FileManager.hpp"
#include "platform/CaseFolding.hpp"
#include "platform/CatalogEntries.hpp"
#include "platform/LowerCaseTable.hpp"

namespace browser_bridge {
namespace {

constexpr std::string_view kWebAppInfix = ".app.";

// Decodes one UTF-8 sequence at `text[i]`; gives nothing (and leaves `i`) for a malformed one.
std::optional<char32_t> decodeUtf8(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + length > text.size()) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += length;
  return cp;
}

// The C.UTF-8 locale, made once; null if the system lacks it.
locale_t utf8Locale() {
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
  return locale;
}

// Appends the full lower-case mapping of `cp` (one code point, or more for a few such as U+0130).
void appendLowerCased(char32_t cp, std::u32string& out) {
  if (cp < 0x80) {
    out.push_back((cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp);
    return;
  }
  const auto& expansions = platform::lower_case::expansions;
  const auto expansion = std::lower_bound(expansions.begin(), expansions.end(), cp,
                                          [](const platform::lower_case::Expansion& entry,
                                             char32_t value) { return entry.from < value; });
  if (expansion != expansions.end() && expansion->from == cp) {
    for (const char32_t part : expansion->to) {
      if (part != 0) out.push_back(part);
    }
    return;
  }
  const auto& runs = platform::lower_case::runs;
  auto run = std::upper_bound(
      runs.begin(), runs.end(), cp,
      [](char32_t value, const platform::lower_case::Run& entry) { return value < entry.first; });
  if (run != runs.begin()) {
    --run;
    if (cp <= run->last && (cp - run->first) % run->stride == 0) {
      out.push_back(static_cast<char32_t>(static_cast<std::int32_t>(cp) + run->delta));
      return;
    }
  }
  out.push_back(cp);
}

// The full lower-casing of `text`, as code points. A byte of a malformed sequence becomes a value
// above the Unicode range (0x110000 + byte), so it only ever equals the same byte.
std::u32string lowerCased(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (const auto cp = decodeUtf8(text, i)) {
      appendLowerCased(*cp, out);
    } else {
      out.push_back(0x110000 + static_cast<unsigned char>(text[i]));
      ++i;
    }
  }
  return out;
}

// A combining mark joins the character before it; wcwidth gives 0 for those (and for a few
// other invisible code points, which cannot stand alone as a character either).
bool joinsPrevious(char32_t cp) {
  if (cp < 0x300 || cp > 0x10FFFF) return false;
  const locale_t locale = utf8Locale();
  if (locale == locale_t(nullptr)) return false;
  const locale_t previous = ::uselocale(locale);
  const int width = ::wcwidth(static_cast<wchar_t>(cp));
  ::uselocale(previous);
  return width == 0;
}

bool matchesOne(const std::u32string& given, std::string_view candidate) {
  std::u32string lowered = lowerCased(candidate);
  if (given == lowered) return true;
  lowered.append(kWebAppInfix.begin(), kWebAppInfix.end());
  return given.size() > lowered.size() && given.starts_with(lowered) &&
         !joinsPrevious(given[lowered.size()]);
}

bool isAscii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// matchesOne for ASCII texts, folding case the same way (lower-casing maps ASCII to ASCII, one
// letter at a time): equal, or the candidate + ".app." + at least one character, ".app." in any
// case.
bool matchesOneAscii(std::string_view given, std::string_view candidate) {
  if (equalIgnoringAsciiCase(given, candidate)) return true;
  const std::size_t prefix = candidate.size() + kWebAppInfix.size();
  return given.size() > prefix &&
         equalIgnoringAsciiCase(given.substr(0, candidate.size()), candidate) &&
         equalIgnoringAsciiCase(given.substr(candidate.size(), kWebAppInfix.size()), kWebAppInfix);
}

}  // namespace

std::u32string platform::caseFolded(std::string_view text) {
  return lowerCased(text);
}

std::string_view BrowserKind::storeExtensionID() const {
  return folder.starts_with("Microsoft Edge") ? BrowserCatalog::extensionIDs[1]
                                              : BrowserCatalog::extensionIDs[0];
}

bool BrowserKind::matches(std::string_view bundleID) const {
  if (bundleIDs.empty()) return false;
  // Real bundle identifiers are ASCII; they are compared in place, without building lower-cased
  // copies. Anything else takes the general path.
  if (isAscii(bundleID)) {
    bool allAscii = true;
    for (const auto& candidate : bundleIDs) {
      if (!isAscii(candidate)) {
        allAscii = false;
        break;
      }
      if (matchesOneAscii(bundleID, candidate)) return true;
    }
    if (allAscii) return false;
  }
  const std::u32string given = lowerCased(bundleID);
  for (const auto& candidate : bundleIDs) {
    if (matchesOne(given, candidate)) return true;
  }
  return false;
}

std::filesystem::path BrowserKind::folderURL(const std::filesystem::path& base) const {
  // The folder is appended even when it starts with "/" (as the platform's path appending does),
  // and a trailing empty component marks the result as a directory ("…/Google/Chrome/").
  return base / std::filesystem::path(folder).relative_path() / "";
}

namespace BrowserCatalog {

std::span<const BrowserKind> all() {
  using platform::catalogEntries;
  static const std::array<BrowserKind, catalogEntries.size()> table = [] {
    std::array<BrowserKind, catalogEntries.size()> kinds;
    for (std::size_t i = 0; i < catalogEntries.size(); ++i) {
      kinds[i] = BrowserKind{std::string(catalogEntries[i].name),
                             {std::string(catalogEntries[i].bundleID)},
                             std::string(catalogEntries[i].folder)};
    }
    return kinds;
  }();
  return table;
}

std::filesystem::path applicationSupport() {
  return FileManager::defaultManager().applicationSupportDirectory();
}

const BrowserKind* browser(std::optional<std::string_view> bundleID) {
  if (!bundleID) return nullptr;
  for (const BrowserKind& kind : all()) {
    if (kind.matches(*bundleID)) return &kind;
  }
  return nullptr;
}

}  // namespace BrowserCatalog
}  // namespace browser_bridge

std::size_t std::hash<browser_bridge::BrowserKind>::operator()(
    const browser_bridge::BrowserKind& kind) const noexcept {
  // Combines the parts in order, boost-style.
  std::size_t seed = 0;
  const auto combine = [&seed](std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  };
  const std::hash<std::string_view> text;
  combine(text(kind.name));
  combine(kind.bundleIDs.size());
  for (const auto& id : kind.bundleIDs) combine(text(id));
  combine(text(kind.folder));
  return seed;
}
