#include "browser_bridge/BrowserCatalog.hpp"

#include <set>
#include <unordered_map>

#include <gtest/gtest.h>

namespace browser_bridge {
namespace {

constexpr std::string_view kChromeStore = "jnfkhagpcedblmoijpkgfhanclebodmh";
constexpr std::string_view kEdgeStore = "bmgchdpkelfajoinhcpbmkdgelaifojn";

TEST(BrowserCatalog, HoldsTheFourteenBrowsersInOrder) {
  struct Row {
    std::string_view name, bundleID, folder;
  };
  const Row expected[] = {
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
  };
  const auto all = BrowserCatalog::all();
  ASSERT_EQ(all.size(), std::size(expected));
  std::set<std::string> ids;
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(all[i].name, expected[i].name);
    EXPECT_EQ(all[i].bundleIDs, std::vector<std::string>{std::string(expected[i].bundleID)});
    EXPECT_EQ(all[i].folder, expected[i].folder);
    EXPECT_EQ(all[i].id(), all[i].folder);
    ids.insert(all[i].id());
    // Entries 7 to 10 are the Edge channels.
    EXPECT_EQ(all[i].storeExtensionID(), i >= 6 && i <= 9 ? kEdgeStore : kChromeStore);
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
