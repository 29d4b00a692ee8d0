/*
 * Checks the exact bytes of a native messaging host manifest and how they are installed into the
 * folders of the browsers found on disk. Most tests lay out folders in a temporary directory, run
 * the install through a fake file manager that counts writes or injects errors, then compare the
 * returned rows with the files left behind. The two fixtures differ in the platform layout they
 * set, which decides the folder a browser is looked for in. A row says "written" only when the
 * bytes on disk had to change, so results depend on what an earlier install in the same test left
 * there.
 */
#include "browser_bridge/NativeHostManifest.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "browser_bridge/Platform.hpp"
#include "support/FakeFileManager.hpp"
#include "support/Layout.hpp"
#include "support/TempDir.hpp"

namespace browser_bridge {
namespace {

namespace fs = std::filesystem;
using testing::FakeFileManager;
using testing::readFile;
using testing::TempDir;

// The same path is spelled out inside kSample, so the two have to change together.
constexpr std::string_view kHelper = "/Applications/Velto.app/Contents/Helpers/VeltoBridge";

// The expected file byte for byte: keys in alphabetical order, a space on both sides of each
// colon, two-space indentation, and a final line feed, which comes from closing the raw string on
// a line of its own.
constexpr std::string_view kSample = R"({
  "allowed_origins" : [
    "chrome-extension://jnfkhagpcedblmoijpkgfhanclebodmh/",
    "chrome-extension://bmgchdpkelfajoinhcpbmkdgelaifojn/",
    "chrome-extension://pcjeidnbkalhmgofcejpbndikhlgamfo/"
  ],
  "description" : "Velto for Mac",
  "name" : "ai.omrik.velto",
  "path" : "/Applications/Velto.app/Contents/Helpers/VeltoBridge",
  "type" : "stdio"
}
)";

// Hands back a reference to the catalog's element rather than a copy, which lets a test take its
// address and pass it as a one-element span.
const BrowserKind& catalog(std::string_view folder) {
  for (const auto& kind : BrowserCatalog::all()) {
    if (kind.folder == folder) return kind;
  }
  // A misspelt folder ends the test here instead of letting it go on with the wrong browser.
  throw std::logic_error("no such browser");
}

// The file name is written out instead of being taken from NativeHostManifest::fileName, so the
// path expected on disk does not follow a change to that constant.
fs::path manifestPath(const TempDir& base, std::string_view folder) {
  return base / folder / "NativeMessagingHosts" / "ai.omrik.velto.json";
}

// Cuts each result down to folder and outcome kind, keeping the order, so one comparison checks
// which browsers got a row, in what sequence and how each ended. Paths and messages are dropped
// and need their own checks.
std::vector<std::pair<std::string, NativeHostManifest::Outcome::Kind>> rows(
    const std::vector<NativeHostManifest::InstallResult>& results) {
  std::vector<std::pair<std::string, NativeHostManifest::Outcome::Kind>> out;
  for (const auto& r : results) out.emplace_back(r.browser.folder, r.outcome.kind);
  return out;
}

using Kind = NativeHostManifest::Outcome::Kind;

TEST(NativeHostManifest, Constants) {
  EXPECT_EQ(NativeHostManifest::hostName, "ai.omrik.velto");
  EXPECT_EQ(NativeHostManifest::fileName, "ai.omrik.velto.json");
  EXPECT_EQ(NativeHostManifest::allowedOrigins(),
            (std::vector<std::string>{"chrome-extension://jnfkhagpcedblmoijpkgfhanclebodmh/",
                                      "chrome-extension://bmgchdpkelfajoinhcpbmkdgelaifojn/",
                                      "chrome-extension://pcjeidnbkalhmgofcejpbndikhlgamfo/"}));
}

TEST(NativeHostManifest, DataIsTheExactFile) {
  EXPECT_EQ(NativeHostManifest::data(kHelper), kSample);
  // Escapes what JSON needs escaped, and nothing else.
  EXPECT_NE(NativeHostManifest::data("/a \"b\"\\c/é").find(R"("path" : "/a \"b\"\\c/é",)"),
            std::string::npos);
  // A path that is not UTF-8 cannot be serialised.
  EXPECT_EQ(NativeHostManifest::data("/bad\xFF"), "\n");
}

class Install : public ::testing::Test {
 protected:
  // Declared before the directory and the fake, so the layout is in force before they are built
  // and until after they are destroyed.
  testing::ScopedLayout layout_{PlatformLayout::macos};

  std::vector<NativeHostManifest::InstallResult> install(
      std::string_view helper = kHelper,
      std::span<const BrowserKind> browsers = BrowserCatalog::all()) {
    return NativeHostManifest::install(helper, base.path(), browsers, files);
  }

  TempDir base;
  FakeFileManager files;
};

TEST_F(Install, WritesOnlyPresentBrowsersInCatalogOrderThenLeavesThemAlone) {
  // Arc's folder is made first but listed second below, so the order of the rows has to come from
  // the list and not from the disk.
  base.makeDirectories("Arc/User Data");
  base.makeDirectories("Google/Chrome/NativeMessagingHosts");
  base.makeDirectories("Google/Chrome Dev");  // not in the list passed below
  const std::vector<BrowserKind> browsers = {catalog("Google/Chrome"), catalog("Arc/User Data")};

  const auto first = install(kHelper, browsers);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0],
            (NativeHostManifest::InstallResult{browsers[0], manifestPath(base, "Google/Chrome"),
                                               NativeHostManifest::Outcome::written()}));
  EXPECT_EQ(first[1].browser, browsers[1]);
  EXPECT_EQ(first[1].url, manifestPath(base, "Arc/User Data"));
  EXPECT_EQ(first[1].outcome, NativeHostManifest::Outcome::written());
  // Arc had no NativeMessagingHosts folder beforehand, so this also shows that install creates it.
  EXPECT_EQ(readFile(manifestPath(base, "Arc/User Data")), kSample);
  EXPECT_FALSE(fs::exists(base / "Google/Chrome Dev/NativeMessagingHosts"));

  const auto second = install(kHelper, browsers);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments,
  // and decltype names the type that a bare brace list lacks.
  EXPECT_EQ(rows(second), (decltype(rows(second)){{"Google/Chrome", Kind::unchanged},
                                                  {"Arc/User Data", Kind::unchanged}}));
  // Still the two writes of the first run: an unchanged row costs no write.
  EXPECT_EQ(files.writes().size(), 2u);

  // A moved application bundle rewrites every manifest.
  const auto moved = install("/Other/Velto.app/Contents/Helpers/VeltoBridge", browsers);
  EXPECT_EQ(rows(moved), (decltype(rows(moved)){{"Google/Chrome", Kind::written},
                                                {"Arc/User Data", Kind::written}}));
}

TEST_F(Install, FullCatalogSkipsMissingFoldersAndFilesInTheirPlace) {
  base.makeDirectories("Vivaldi");
  base.makeDirectories("Google/Chrome Beta");
  base.writeFile("Chromium", "not a folder");
  base.makeDirectories("Microsoft Edge Dev");
  // The target is relative to the link's own directory, so it resolves to the Edge Dev folder made
  // just above. Edge Dev comes earlier in the catalog, so its manifest is already there when
  // Canary is reached.
  fs::create_directory_symlink("Microsoft Edge Dev", base / "Microsoft Edge Canary");
  base.makeDirectories("BraveSoftware");
  fs::create_symlink("Brave-Browser", base / "BraveSoftware/Brave-Browser");  // points at itself

  const auto results = install();
  EXPECT_EQ(rows(results), (decltype(rows(results)){{"Google/Chrome Beta", Kind::written},
                                                    {"Microsoft Edge Dev", Kind::written},
                                                    // the same folder, through a link
                                                    {"Microsoft Edge Canary", Kind::unchanged},
                                                    {"Vivaldi", Kind::written}}));
  // Google exists because of Chrome Beta, yet a shared parent folder must not make plain Chrome
  // count as present.
  EXPECT_FALSE(fs::exists(base / "Google/Chrome"));
  EXPECT_EQ(readFile(base / "Chromium"), "not a folder");
  EXPECT_TRUE(install(kHelper, {}).empty());
}

// The comparison is of bytes, not of JSON meaning: the compact and escaped-slash variants parse to
// the same content as kSample and are still replaced.
TEST_F(Install, RewritesAManifestThatDiffersInAnyByte) {
  std::string noLineFeed(kSample);
  noLineFeed.pop_back();
  std::string reordered(kSample);
  // Replacing zero characters is an insertion: "type" now also stands before "description", while
  // the original entry stays at the end.
  reordered.replace(reordered.find("\"description\""), 0, "\"type\" : \"stdio\",\n  ");
  std::string compact =
      R"({"allowed_origins":["chrome-extension://jnfkhagpcedblmoijpkgfhanclebodmh/","chrome-extension://bmgchdpkelfajoinhcpbmkdgelaifojn/","chrome-extension://pcjeidnbkalhmgofcejpbndikhlgamfo/"],"description":"Velto for Mac","name":"ai.omrik.velto","path":"/Applications/Velto.app/Contents/Helpers/VeltoBridge","type":"stdio"})"
      "\n";
  std::string escapedSlashes(kSample);
  escapedSlashes.replace(escapedSlashes.find("/Applications"), 1, "\\/");
  const std::string variants[] = {
      noLineFeed, std::string(kSample) + "\n", reordered, compact, escapedSlashes, ""};
  for (const auto& existing : variants) {
    SCOPED_TRACE(existing);
    const auto path = base.writeFile(manifestPath(base, "Chromium"), existing);
    const auto results = install(kHelper, std::span(&catalog("Chromium"), 1));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].outcome, NativeHostManifest::Outcome::written());
    EXPECT_EQ(readFile(path), kSample);
  }
}

// The browser's own folder exists, so it counts as present and gets a row. Only the step of making
// NativeMessagingHosts fails, because a plain file holds that name.
TEST_F(Install, AFileInPlaceOfTheHostsFolderGivesAFailedRow) {
  base.writeFile("Google/Chrome/NativeMessagingHosts", "in the way");
  base.makeDirectories("Vivaldi");
  const auto results = install();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].url, manifestPath(base, "Google/Chrome"));
  EXPECT_EQ(results[0].outcome.kind, Kind::failed);
  const std::string& message = results[0].outcome.message;
  EXPECT_NE(message.find((base / "Google/Chrome/NativeMessagingHosts").string()), std::string::npos)
      << message;
  EXPECT_NE(message.find("File exists"), std::string::npos) << message;
  EXPECT_EQ(readFile(base / "Google/Chrome/NativeMessagingHosts"), "in the way");
  // The other browser is unaffected.
  EXPECT_EQ(results[1].outcome, NativeHostManifest::Outcome::written());
}

TEST_F(Install, FailuresOnTheWayBecomeRowsAndKeepTheOldFile) {
  using Fault = FakeFileManager::WriteFault;
  struct Case {
    const char* label;
    // Receives the fake and the full manifest path, and sets up one fault before install runs.
    std::function<void(FakeFileManager&, const fs::path&)> arrange;
    std::string_view reason;
  };
  const Case cases[] = {
      {"write fails halfway",
       [](auto& f, const auto& p) { f.failWrite(p, Fault::halfway, ENOSPC); },
       "No space left on device"},
      {"rename fails", [](auto& f, const auto& p) { f.failWrite(p, Fault::rename, EXDEV); },
       "Invalid cross-device link"},
      {"write refused", [](auto& f, const auto& p) { f.failWrite(p, Fault::beforeWriting, EROFS); },
       "Read-only file system"},
      {"folder cannot be made",
       [](auto& f, const auto& p) {
         // The folder already exists by the time install runs, so this case relies on install
         // asking for it to be created even then.
         f.fail(FakeFileManager::Call::createDirectory, p.parent_path(), EACCES);
       },
       "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh fake for each case, so a fault set up by one does not carry over into the next.
    FakeFileManager fake;
    const auto path = base.writeFile(manifestPath(base, "Google/Chrome"), "old manifest");
    base.makeDirectories("Vivaldi");
    c.arrange(fake, path);
    const auto results =
        NativeHostManifest::install(kHelper, base.path(), BrowserCatalog::all(), fake);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].url, path);
    EXPECT_EQ(results[0].outcome.kind, Kind::failed);
    EXPECT_NE(results[0].outcome.message.find(c.reason), std::string::npos)
        << results[0].outcome.message;
    EXPECT_EQ(readFile(path), "old manifest");
    // One entry means that only the old manifest is left, with no partial or temporary file beside
    // it.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()),
              1);
    EXPECT_EQ(results[1].outcome, NativeHostManifest::Outcome::written());
    // Without this, Vivaldi's manifest would already match in the next case and its row would be
    // unchanged instead of written.
    fs::remove_all(base / "Vivaldi");
  }
}

TEST_F(Install, AnUnreadableManifestIsRewritten) {
  const auto path = base.writeFile(manifestPath(base, "Google/Chrome"), kSample);
  // The file on disk already has the right bytes and would be left alone if it could be read, so
  // the written row below comes from the read error alone.
  files.fail(FakeFileManager::Call::contents, path);
  const auto results = install();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].outcome, NativeHostManifest::Outcome::written());
}

TEST_F(Install, AHelperPathThatCannotBeSerialisedWritesNothing) {
  // The manifest in place is valid for kHelper. It must survive, rather than be overwritten with
  // the lone line feed that data returns for such a path.
  const auto path = base.writeFile(manifestPath(base, "Google/Chrome"), kSample);
  const auto results = install("/bad\xFF");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].outcome.kind, Kind::failed);
  EXPECT_TRUE(files.writes().empty());
  EXPECT_EQ(readFile(path), kSample);
}

TEST_F(Install, NewFilesGetOrdinaryPermissions) {
  base.makeDirectories("Chromium");
  // Fixes the mask so the result does not depend on the environment: 0666 with 022 masked out
  // gives 0644. The mask belongs to the whole process, so it is put back right after the install.
  const mode_t old = ::umask(022);
  install();
  ::umask(old);
  struct stat info {};
  ASSERT_EQ(::stat(manifestPath(base, "Chromium").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST(NativeHostManifest, ExtraExtensionsFollowThePublishedThree) {
  EXPECT_TRUE(NativeHostManifest::isExtensionID("hlppfbpjjlgggpeedcpfhgahmmmpblbg"));
  // A valid identifier is 32 letters from a to p. These are empty, 31 long, 33 long, ending in q
  // (the first letter out of range), in upper case, and holding a slash.
  for (const std::string_view bad :
       {"", "hlppfbpjjlgggpeedcpfhgahmmmpblb", "hlppfbpjjlgggpeedcpfhgahmmmpblbgg",
        "hlppfbpjjlgggpeedcpfhgahmmmpblbq", "HLPPFBPJJLGGGPEEDCPFHGAHMMMPBLBG",
        "hlppfbpjjlgggpeedcpfhgahmmmpbl/g"}) {
    EXPECT_FALSE(NativeHostManifest::isExtensionID(bad)) << bad;
  }
  // Deliberately not in alphabetical order, so sorting the extras would break the comparison
  // below.
  const std::vector<std::string> extra = {"hlppfbpjjlgggpeedcpfhgahmmmpblbg",
                                          "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"};
  std::string expected(kSample);
  // The seven characters matched are the slash and quote ending the last published origin, the
  // line feed, two spaces, the bracket and the comma. The replacement adds a comma after that
  // origin and puts both extras before the bracket.
  expected.replace(expected.find("/\"\n  ],"), 7,
                   "/\",\n    \"chrome-extension://hlppfbpjjlgggpeedcpfhgahmmmpblbg/\",\n"
                   "    \"chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/\"\n  ],");
  EXPECT_EQ(NativeHostManifest::data(kHelper, extra), expected);
  EXPECT_EQ(NativeHostManifest::data(kHelper, {}), kSample);
}

// The Linux desktop: each browser's own folder under the config home.
class LinuxInstall : public ::testing::Test {
 protected:
  testing::ScopedLayout layout_{PlatformLayout::linuxDesktop};
  TempDir base;
  FakeFileManager files;
};

// Every catalog browser with a Linux build, in the folder the layout gives it (Platform_test
// checks those folders against the README's list).
TEST_F(LinuxInstall, WritesIntoEachBrowsersOwnFolder) {
  // Guards against a loop that skips every browser and so passes without checking anything.
  std::size_t withFolder = 0;
  for (const BrowserKind& kind : BrowserCatalog::all()) {
    SCOPED_TRACE(kind.folder);
    const auto folder = Platform::current().dataFolder(kind, base.path());
    if (!folder) continue;  // no Linux build
    ++withFolder;
    // The folder ends in a separator, so parent_path only strips that: base/chromium/ becomes
    // base/chromium, and relative to the base it is chromium.
    const std::string linuxFolder = folder->parent_path().lexically_relative(base.path()).string();
    ASSERT_FALSE(linuxFolder.empty());
    EXPECT_EQ(*folder, base.path() / linuxFolder / "");
    const BrowserKind one[] = {kind};
    if (kind.folder != linuxFolder) {
      // A Mac-named folder is not the browser's on Linux.
      base.makeDirectories(kind.folder);
      EXPECT_TRUE(NativeHostManifest::install(kHelper, base.path(), one, files).empty());
    }
    base.makeDirectories(linuxFolder);
    const auto results = NativeHostManifest::install(kHelper, base.path(), one, files);
    ASSERT_EQ(results.size(), 1u);
    // Written, not unchanged, also shows that no browser earlier in the loop uses this folder,
    // since the bytes would already match.
    EXPECT_EQ(results[0].outcome.kind, Kind::written);
    EXPECT_EQ(results[0].url, manifestPath(base, linuxFolder));
    EXPECT_EQ(readFile(results[0].url), kSample);
  }
  EXPECT_GT(withFolder, 0u);
}

TEST_F(LinuxInstall, ABadExtraIdentifierWritesNothing) {
  base.makeDirectories("chromium");
  base.makeDirectories("google-chrome/NativeMessagingHosts");
  const fs::path kept =
      base.writeFile("google-chrome/NativeMessagingHosts/ai.omrik.velto.json", "old");
  // One good identifier and one bad: the bad one fails the row of every present browser, and the
  // good one is not installed on its own.
  const std::vector<std::string> extra = {"hlppfbpjjlgggpeedcpfhgahmmmpblbg", "not-an-id"};
  const auto results =
      NativeHostManifest::install(kHelper, base.path(), BrowserCatalog::all(), files, extra);
  // Rows carry the catalog's folder names, although the files live in google-chrome and chromium.
  EXPECT_EQ(rows(results),
            (decltype(rows(results)){{"Google/Chrome", Kind::failed}, {"Chromium", Kind::failed}}));
  EXPECT_NE(results[0].outcome.message.find("not-an-id"), std::string::npos);
  EXPECT_TRUE(files.writes().empty());
  EXPECT_EQ(readFile(kept), "old");
  EXPECT_FALSE(fs::exists(manifestPath(base, "chromium")));

  // Keeps just the valid identifier. The same folders now succeed, so the failure above came from
  // the second one.
  const auto good = NativeHostManifest::install(kHelper, base.path(), BrowserCatalog::all(), files,
                                                std::span(extra).first(1));
  EXPECT_EQ(rows(good),
            (decltype(rows(good)){{"Google/Chrome", Kind::written}, {"Chromium", Kind::written}}));
  EXPECT_EQ(readFile(manifestPath(base, "chromium")),
            NativeHostManifest::data(kHelper, std::span(extra).first(1)));
}

}  // namespace
}  // namespace browser_bridge
