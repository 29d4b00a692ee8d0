#include "browser_bridge/BrowserCatalog.hpp"

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

namespace browser_bridge {
namespace {

constexpr std::string_view kChromeStore = "jnfkhagpcedblmoijpkgfhanclebodmh";
constexpr std::string_view kEdgeStore = "bmgchdpkelfajoinhcpbmkdgelaifojn";

// The supported browsers as the product names them, written out here on purpose: the catalog is
// checked against this list, not against itself. A browser added to or dropped from either is
// named in the failure.
TEST(BrowserCatalog, HoldsTheSupportedBrowsersInOrder) {
  struct Row {
    std::string_view name, bundleID, folder, store;
  };
  const Row expected[] = {
      {"Chrome", "com.google.Chrome", "Google/Chrome", kChromeStore},
      {"Chrome Beta", "com.google.Chrome.beta", "Google/Chrome Beta", kChromeStore},
      {"Chrome Dev", "com.google.Chrome.dev", "Google/Chrome Dev", kChromeStore},
      {"Chrome Canary", "com.google.Chrome.canary", "Google/Chrome Canary", kChromeStore},
      {"Chrome for Testing", "com.google.chrome.for.testing", "Google/Chrome for Testing",
       kChromeStore},
      {"Chromium", "org.chromium.Chromium", "Chromium", kChromeStore},
      {"Edge", "com.microsoft.edgemac", "Microsoft Edge", kEdgeStore},
      {"Edge Beta", "com.microsoft.edgemac.Beta", "Microsoft Edge Beta", kEdgeStore},
      {"Edge Dev", "com.microsoft.edgemac.Dev", "Microsoft Edge Dev", kEdgeStore},
      {"Edge Canary", "com.microsoft.edgemac.Canary", "Microsoft Edge Canary", kEdgeStore},
      {"Brave", "com.brave.Browser", "BraveSoftware/Brave-Browser", kChromeStore},
      {"Vivaldi", "com.vivaldi.Vivaldi", "Vivaldi", kChromeStore},
      {"Opera", "com.operasoftware.Opera", "com.operasoftware.Opera", kChromeStore},
      {"Arc", "company.thebrowser.Browser", "Arc/User Data", kChromeStore},
  };
  const auto all = BrowserCatalog::all();
  std::vector<std::string> names, expectedNames;
  for (const auto& kind : all) names.push_back(kind.name);
  for (const auto& row : expected) expectedNames.emplace_back(row.name);
  ASSERT_EQ(names, expectedNames) << "the catalog's browsers, in order";
  std::set<std::string> ids;
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].name);
    EXPECT_EQ(all[i].bundleIDs, std::vector<std::string>{std::string(expected[i].bundleID)});
    EXPECT_EQ(all[i].folder, expected[i].folder);
    EXPECT_EQ(all[i].id(), all[i].folder);
    ids.insert(all[i].id());
    EXPECT_EQ(all[i].storeExtensionID(), expected[i].store);
  }
  EXPECT_EQ(ids.size(), all.size());
  // The same storage every time: nothing is rebuilt on later reads.
  EXPECT_EQ(BrowserCatalog::all().data(), all.data());
}

TEST(BrowserCatalog, LooksUpBundleIdentifiers) {
  struct Case {
    std::optional<std::string_view> bundleID;
    std::optional<std::string_view> folder;  // of the entry found
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"com.example.unknown", std::nullopt},
      {"com.google.Chrome", "Google/Chrome"},
      {"com.google.chrome", "Google/Chrome"},
      {"COM.GOOGLE.CHROME", "Google/Chrome"},
      {"com.google.chrome.beta", "Google/Chrome Beta"},
      {"com.google.Chrome.app.abcdef", "Google/Chrome"},
      {"com.google.Chrome.app.x", "Google/Chrome"},
      {"com.google.Chrome.APP.x", "Google/Chrome"},
      {"com.google.Chrome.App.\xC3\x89", "Google/Chrome"},
      {"com.google.Chrome.app.", std::nullopt},
      {"com.google.Chrome.application", std::nullopt},
      {"com.google.Chrome.app", std::nullopt},
      {"com.google.Chrome ", std::nullopt},
      {"com.google.CHROME.FOR.TESTING", "Google/Chrome for Testing"},
      {"com.microsoft.edgemac.Dev", "Microsoft Edge Dev"},
      {"com.microsoft.edgemac.Beta", "Microsoft Edge Beta"},
      {"com.microsoft.edgemac.app.x", "Microsoft Edge"},
      {"company.thebrowser.Browser", "Arc/User Data"},
      {"com.operasoftware.Opera", "com.operasoftware.Opera"},
      // Beyond ASCII: lower-casing works per character; an accent after ".app." is no character
      // of its own, while a letter is; bytes that are not UTF-8 match nothing.
      {"com.google.Chrome.app.\xC3\x89t\xC3\xA9", "Google/Chrome"},
      {"com.google.Chrome.app.\xCC\x81", std::nullopt},
      {"com.google.Chrome.app.\xCC\x81x", std::nullopt},
      // Full lower-casing: U+0130 becomes "i" and U+0307, which no ASCII identifier holds, even
      // though its simple mapping is a plain "i"; after ".app." it still starts a character.
      {"com.v\xC4\xB0valdi.Vivaldi", std::nullopt},
      {"COM.V\xC4\xB0VALD\xC4\xB0.V\xC4\xB0VALD\xC4\xB0", std::nullopt},
      {"com.google.Chrome.app.\xC4\xB0", "Google/Chrome"},
      // U+212A KELVIN SIGN lower-cases to a plain "k".
      {"com.google.Chrome.app.\xE2\x84\xAA", "Google/Chrome"},
      {"com.google.Chrom\xC3\x89", std::nullopt},
      {"com.google.chrome\xFF", std::nullopt},
      {"\xFF\xFE", std::nullopt},
      {std::string_view("com.google.chrome\0", 18), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundleID ? std::string(*c.bundleID) : "(absent)");
    const BrowserKind* found = BrowserCatalog::browser(c.bundleID);
    ASSERT_EQ(found != nullptr, c.folder.has_value());
    if (found) {
      EXPECT_EQ(found->folder, *c.folder);
    }
  }
}

TEST(BrowserKind, AsciiAndGeneralMatchingAgree) {
  // A non-ASCII second identifier sends every comparison down the general Unicode path; the
  // ASCII-only entry takes the quick one. Both must answer alike.
  const BrowserKind quick{"Chrome", {"com.google.Chrome"}, "Google/Chrome"};
  const BrowserKind general{"Chrome", {"com.google.Chrome", "\xC3\xBC"}, "Google/Chrome"};
  for (const std::string_view id :
       {"com.google.chrome", "COM.GOOGLE.CHROME", "com.google.Chrome.app.x",
        "com.google.Chrome.APP.x", "com.google.Chrome.ApP.abc", "com.google.Chrome.app.",
        "com.google.Chrome.APP", "com.google.Chrome.apps.x", "com.google.Chromeapp.x",
        "com.google.Chrome_app.x", ""}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(quick.matches(id), general.matches(id));
  }
}

TEST(BrowserKind, MatchingFoldsCaseOnBothSidesBeyondAscii) {
  const BrowserKind kind{"Ünïcode", {"org.ÜBER.Browser", "second.ID"}, "Über"};
  EXPECT_TRUE(kind.matches("org.über.browser"));
  EXPECT_TRUE(kind.matches("ORG.ÜBER.BROWSER.app.Ä"));
  EXPECT_TRUE(kind.matches("SECOND.id"));
  EXPECT_FALSE(kind.matches("org.uber.browser"));
  EXPECT_FALSE(BrowserKind({"No IDs", {}, "x"}).matches(""));
}

// Full lower-casing without a locale: simple mappings, the unconditional special-casing rules
// (U+0130 becomes two code points), and none of the conditional ones (final sigma, Turkish and
// Lithuanian rules). Bytes that are not UTF-8 stay as they are and only equal themselves.
TEST(BrowserKind, MatchingUsesFullLowerCasing) {
  struct Case {
    std::string_view candidate;  // the entry's identifier
    std::string_view given;
    bool matches;
  };
  const Case cases[] = {
      // U+0130 is "i" followed by U+0307 COMBINING DOT ABOVE.
      {"org.i\xCC\x87.browser", "org.\xC4\xB0.browser", true},
      {"org.\xC4\xB0.browser", "ORG.I\xCC\x87.BROWSER", true},
      {"org.\xC4\xB0.browser", "org.i.browser", false},
      {"org.i.browser", "org.\xC4\xB0.browser", false},
      {"com.vivaldi.Vivaldi", "com.v\xC4\xB0valdi.Vivaldi", false},
      // Dotless i (U+0131) has no lower-case mapping; plain "I" becomes "i", never U+0131.
      {"org.\xC4\xB1.browser", "org.I.browser", false},
      {"org.\xC4\xB1.browser", "ORG.\xC4\xB1.BROWSER", true},
      // Sigma: always U+03C3, never the final form U+03C2.
      {"org.\xCE\xBF\xCF\x83", "ORG.\xCE\x9F\xCE\xA3", true},
      {"org.\xCE\xBF\xCF\x82", "ORG.\xCE\x9F\xCE\xA3", false},
      // Kelvin sign (U+212A) to "k", capital sharp s (U+1E9E) to U+00DF, which stays as it is.
      {"org.k", "org.\xE2\x84\xAA", true},
      {"org.stra\xC3\x9F", "ORG.STRA\xE1\xBA\x9E", true},
      {"org.strass", "org.stra\xC3\x9F", false},
      // Beyond the Basic Multilingual Plane: Deseret and Adlam capitals.
      {"org.\xF0\x90\x90\xA8", "org.\xF0\x90\x90\x80", true},
      {"org.\xF0\x9E\xA4\xA2", "org.\xF0\x9E\xA4\x80", true},
      // Title-case digraph U+01C5 to U+01C6; Cherokee U+13A0 to U+AB70 (a later block).
      {"org.\xC7\x86", "org.\xC7\x85", true},
      {"org.\xEA\xAD\xB0", "org.\xE1\x8E\xA0", true},
      // Malformed UTF-8 is compared byte for byte: a lone lead byte, an overlong "A", a surrogate.
      {"org.\xC4.browser", "org.\xC4.browser", true},
      {"org.\xC4.browser", "ORG.\xC4.BROWSER", true},
      {"org.a", "org.\xC1\x81", false},
      {"org.\xC1\x81", "org.\xC1\x81", true},
      {"org.\xED\xA0\x80", "org.\xED\xA0\x80", true},
      {"org.\xED\xA0\x80", "org.\xED\xA0\x81", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.candidate) + " / " + std::string(c.given));
    const BrowserKind kind{"Test", {std::string(c.candidate)}, "Test"};
    EXPECT_EQ(kind.matches(c.given), c.matches);
  }
}

TEST(BrowserKind, StoreIdentifierIsAPrefixTestOnTheFolder) {
  EXPECT_EQ(BrowserKind({"Nightly", {"x"}, "Microsoft Edge Nightly"}).storeExtensionID(),
            kEdgeStore);
  EXPECT_EQ(BrowserKind({"Microsoft Edge", {"x"}, "Edge"}).storeExtensionID(), kChromeStore);
  EXPECT_EQ(BrowserKind({"x", {"x"}, "microsoft edge"}).storeExtensionID(), kChromeStore);
}

TEST(BrowserKind, FolderUrlAppendsTheFolderAsDirectories) {
  const auto* arc = BrowserCatalog::browser("company.thebrowser.Browser");
  ASSERT_NE(arc, nullptr);
  const auto url = arc->folderURL("/Users/me/Library/Application Support");
  EXPECT_EQ(url.string(), "/Users/me/Library/Application Support/Arc/User Data/");
  EXPECT_EQ(url.parent_path().filename(), "User Data");
  EXPECT_EQ(url.parent_path().parent_path().filename(), "Arc");
  // A folder given with a leading "/" still lands under the base.
  EXPECT_EQ(BrowserKind({"x", {}, "/abs"}).folderURL("/base").string(), "/base/abs/");
}

TEST(BrowserKind, EqualityAndHashingCoverEveryField) {
  const BrowserKind base{"A", {"a.b"}, "F"};
  const BrowserKind variants[] = {
      {"B", {"a.b"}, "F"}, {"A", {"a.B"}, "F"}, {"A", {"a.b", "c"}, "F"},
      {"A", {}, "F"},      {"A", {"a.b"}, "G"},
  };
  for (const auto& other : variants) EXPECT_NE(base, other);
  EXPECT_EQ(base, (BrowserKind{"A", {"a.b"}, "F"}));
  EXPECT_EQ(std::hash<BrowserKind>{}(base),
            std::hash<BrowserKind>{}(BrowserKind{"A", {"a.b"}, "F"}));

  std::unordered_map<BrowserKind, int> byBrowser;
  for (const auto& kind : BrowserCatalog::all()) byBrowser[kind] = 1;
  for (const auto& kind : variants) byBrowser[kind] = 2;
  EXPECT_EQ(byBrowser.size(), BrowserCatalog::all().size() + std::size(variants));
}

}  // namespace
}  // namespace browser_bridge
