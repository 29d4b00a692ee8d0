#include "browser_bridge/ExtensionPresence.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>

#include "browser_bridge/NativeHostManifest.hpp"
#include "support/BytesRead.hpp"
#include "support/Environment.hpp"
#include "support/FakeFileManager.hpp"
#include "support/Layout.hpp"
#include "support/ParsedRecord.hpp"
#include "support/TempDir.hpp"
#include "wire/Json.hpp"

namespace browser_bridge {
namespace {

namespace fs = std::filesystem;
using testing::FakeFileManager;
using testing::TempDir;

const std::string kChromeStore(NativeHostManifest::extensionIDs[0]);
const std::string kEdgeStore(NativeHostManifest::extensionIDs[1]);
const std::string kThird(NativeHostManifest::extensionIDs[2]);

const BrowserKind& catalog(std::string_view folder) {
  for (const auto& kind : BrowserCatalog::all()) {
    if (kind.folder == folder) return kind;
  }
  throw std::logic_error("no such browser");
}

TEST(ExtensionPresence, ProfileFolderNames) {
  const std::pair<std::string_view, bool> cases[] = {
      {"Default", true},
      {"Profile 1", true},
      {"Profile 12", true},
      {"Profile 007", true},
      {"Profile", false},
      {"Profile ", false},
      {"Profile 1a", false},
      {"Profile 1 ", false},
      {"Profile  2", false},
      {"Guest Profile", false},
      {"System Profile", false},
      {"default", false},
      {"DEFAULT", false},
      {"profile 1", false},
      {"Default ", false},
      {"Profile -1", false},
      {"Profile +1", false},
      {"Profile\t1", false},
      {"Profile \xD9\xA1", false},      // ARABIC-INDIC DIGIT ONE
      {"Profile \xEF\xBC\x91", false},  // FULLWIDTH DIGIT ONE
      {"Profile 1\xFF", false},
      {std::string_view("Profile 1\0", 10), false},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(ExtensionPresence::isProfileFolderName(name), expected) << name;
  }
}

class Scan : public ::testing::Test {
 protected:
  testing::ScopedLayout layout_{PlatformLayout::macos};

  void install(std::string_view browserFolder, std::string_view profile, std::string_view id) {
    base.makeDirectories(fs::path(browserFolder) / profile / "Extensions" / id / "1.0.0_0");
  }
  std::vector<BrowserPresence> scan(const FileManager& files = FileManager::defaultManager()) {
    return ExtensionPresence::scan(base.path(), BrowserCatalog::all(), files);
  }

  TempDir base;
};

TEST_F(Scan, FindsPermittedIdentifiersInTheirFixedOrder) {
  install("Google/Chrome", "Profile 3", kChromeStore);
  install("Google/Chrome", "Default", kThird);
  install("Google/Chrome", "Profile 4", kThird);  // the same identifier twice
  install("Google/Chrome", "Default", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  install("Arc/User Data", "Profile 007", kEdgeStore);
  // Found first on disk does not mean first in the result.
  install("Chromium", "Profile 1", kThird);
  install("Chromium", "Profile 2", kEdgeStore);

  const auto result = scan();
  const std::vector<BrowserPresence> expected = {
      {catalog("Google/Chrome"), {kChromeStore, kThird}},
      {catalog("Chromium"), {kEdgeStore, kThird}},
      {catalog("Arc/User Data"), {kEdgeStore}},
  };
  EXPECT_EQ(result, expected);
}

TEST_F(Scan, IgnoresWhatIsNotAProfileOrNotAFolder) {
  install("Google/Chrome", "Profile 1a", kChromeStore);
  install("Google/Chrome", "Guest Profile", kChromeStore);
  install("Google/Chrome", "Profile 1 ", kChromeStore);
  install("Google/Chrome", "Profile  2", kChromeStore);
  install("Google/Chrome", "System Profile", kChromeStore);
  install("Google/Chrome", "Profile \xD9\xA1", kChromeStore);
  install("Google/Chrome", "default", kChromeStore);
  base.writeFile(fs::path("Google/Chrome/Default/Extensions") / kChromeStore, "a file");
  base.writeFile("Google/Chrome/Profile 5", "a file named like a profile");
  install("Google/Chrome", "Profile 6", "pppppppppppppppppppppppppppppppp");
  base.makeDirectories("Google/Chrome Beta/Profile 1/Extensions");
  base.writeFile("Vivaldi", "a file where the data folder should be");
  base.makeDirectories("Microsoft Edge/Profile \xFF\xFE/Extensions");
  install("Microsoft Edge", "Profile \xFF", kEdgeStore);
  EXPECT_EQ(scan(), std::vector<BrowserPresence>{});
}

TEST_F(Scan, LinksAreFollowedAndLoopsCountAsNotFound) {
  install("Elsewhere", "Default", kEdgeStore);
  base.makeDirectories("Google");
  fs::create_directory_symlink(base / "Elsewhere", base / "Google/Chrome");
  base.makeDirectories("Chromium/Default/Extensions");
  fs::create_symlink(kChromeStore, base / "Chromium/Default/Extensions" / kChromeStore);
  base.makeDirectories("Vivaldi");
  fs::create_symlink("Profile 1", base / "Vivaldi/Profile 1");

  const std::vector<BrowserPresence> expected = {{catalog("Google/Chrome"), {kEdgeStore}}};
  EXPECT_EQ(scan(), expected);
}

TEST_F(Scan, FailuresOfTheFileSystemAreAbsorbed) {
  install("Google/Chrome", "Default", kChromeStore);
  install("Vivaldi", "Default", kChromeStore);
  install("Vivaldi", "Profile 1", kEdgeStore);
  FakeFileManager files;
  files.fail(FakeFileManager::Call::contentsOfDirectory, base / "Google/Chrome");
  files.fail(FakeFileManager::Call::fileExists, base / "Vivaldi/Profile 1/Extensions" / kEdgeStore);
  const std::vector<BrowserPresence> expected = {{catalog("Vivaldi"), {kChromeStore}}};
  EXPECT_EQ(scan(files), expected);
}

TEST_F(Scan, AnUnreadableDataFolderSkipsTheBrowser) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not hold back root";
  install("Google/Chrome", "Default", kChromeStore);
  fs::permissions(base / "Google/Chrome", fs::perms::none);
  EXPECT_EQ(scan(), std::vector<BrowserPresence>{});
}

TEST_F(Scan, BrowsersOutsideTheListAreNotVisited) {
  install("Google/Chrome", "Default", kChromeStore);
  EXPECT_TRUE(ExtensionPresence::scan(base.path(), {}, FileManager::defaultManager()).empty());
}

TEST(LinuxScan, ReadsTheBrowsersOwnFolders) {
  testing::ScopedLayout layout(PlatformLayout::linuxDesktop);
  TempDir base;
  base.makeDirectories(fs::path("chromium/Default/Extensions") / kChromeStore / "1.0_0");
  base.makeDirectories(fs::path("microsoft-edge/Profile 2/Extensions") / kEdgeStore);
  // The Mac's folder names mean nothing here, and Arc has no Linux build.
  base.makeDirectories(fs::path("Google/Chrome/Default/Extensions") / kChromeStore);
  base.makeDirectories(fs::path("Arc/User Data/Default/Extensions") / kChromeStore);
  EXPECT_EQ(
      ExtensionPresence::scan(base.path(), BrowserCatalog::all(), FileManager::defaultManager()),
      (std::vector<BrowserPresence>{{catalog("Chromium"), {kChromeStore}},
                                    {catalog("Microsoft Edge"), {kEdgeStore}}}));
}

TEST(ExtensionPresence, RecordedExtensionsAreTheKeysOfExtensionsSettings) {
  const std::pair<std::string_view, std::vector<std::string>> cases[] = {
      {R"({"extensions":{"settings":{"aaa":{"location":8},"bbb":{}}}})", {"aaa", "bbb"}},
      {R"({"extensions":{"settings":{"aaa":true,"bbb":{"state":0}}}})", {"bbb"}},
      {R"({"extensions":{"settings":{}}})", {}},
      {R"({"extensions":{"settings":["aaa"]}})", {}},
      {R"({"extensions":{"other":{"aaa":{}}}})", {}},
      {R"({"extensions":[]})", {}},
      {R"({"settings":{"aaa":{}}})", {}},
      {R"([{"extensions":{"settings":{"aaa":{}}}}])", {}},
      {R"({"extensions":{"settings":{"aaa":{}}})", {}},  // cut short
      {"", {}},
      {"not json", {}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(ExtensionPresence::recordedExtensions(text), expected) << text;
  }
}

// The streaming pass answers exactly what a parsed document answered: repeated keys (the last
// counts), the path at other depths, strictness, depth, a raw 0x00.
TEST(ExtensionPresence, TheStreamingPassAnswersAsAParsedDocument) {
  const std::string nested511 = std::string(511, '[') + std::string(511, ']');
  const std::string nested512 = std::string(512, '[') + std::string(512, ']');
  using namespace std::string_literals;
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {R"({"extensions":{"settings":{"bbb":{},"aaa":{}}}})", {"aaa", "bbb"}},
      {R"({"extensions":{"settings":{"aaa":{},"aaa":1}}})", {}},
      {R"({"extensions":{"settings":{"aaa":1,"aaa":{"x":[]}}}})", {"aaa"}},
      {R"({"extensions":{"settings":{"aaa":{}},"settings":{"bbb":{}}}})", {"bbb"}},
      {R"({"extensions":{"settings":{"aaa":{}},"settings":[]}})", {}},
      {R"({"extensions":{"settings":{"aaa":{}}},"extensions":1})", {}},
      {R"({"extensions":1,"extensions":{"settings":{"aaa":{}}}})", {"aaa"}},
      {R"({"extensions":{"settings":{"aaa":{}}},"other":{"extensions":{}}})", {"aaa"}},
      {R"({"x":{"extensions":{"settings":{"aaa":{}}}}})", {}},
      {R"({"extensions":{"x":{"settings":{"aaa":{}}}}})", {}},
      {R"({"extensions":{"settings":{},"other":{"aaa":{}}}})", {}},
      {R"({"extensions":{"settings":{"aaa":{"extensions":{"settings":{"bbb":{}}}}}}})", {"aaa"}},
      {R"({"extensions":{"settings":{"aaa":{"settings":{}},"bbb":[{}],"ccc":null}}})", {"aaa"}},
      {R"({"extensions":[{"settings":{"aaa":{}}}]})", {}},
      {R"({"extensions":{"settings":{"\u0061aa":{},"":{}}}})", {"", "aaa"}},
      {"\xEF\xBB\xBF"
       R"( {"extensions" : {"settings" : {"aaa" : {}}}} )",
       {"aaa"}},
      {R"({"extensions":{"settings":{"aaa":{}}}} x)", {}},
      {R"({"extensions":{"settings":{"aaa":{}}}}/**/)", {}},
      {R"({"n":1e400,"extensions":{"settings":{"aaa":{}}}})", {}},
      {"{\"x\xFF\":1,\"extensions\":{\"settings\":{\"aaa\":{}}}}", {}},
      {R"({"extensions":{"settings":{"aaa":{}}}})"s + '\0' + "garbage", {}},
      {R"({"extensions":{"settings":{"aaa":{}}},"x":")"s + '\0' + "\"}", {}},
      {R"({"extensions":{"settings":{"aaa":{}}},"x":)" + nested511 + "}", {"aaa"}},
      {R"({"extensions":{"settings":{"aaa":{}}},"x":)" + nested512 + "}", {}},
      {R"("extensions")", {}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(ExtensionPresence::recordedExtensions(text), expected) << text;
    EXPECT_EQ(testing::keysOfParsedDocument(text), expected) << text;
  }
}

// A profile's record file with the given extension identifiers.
std::string records(std::initializer_list<std::string_view> ids) {
  std::string settings;
  for (const auto id : ids) {
    settings += std::string(settings.empty() ? "" : ",") + "\"" + std::string(id) + "\":{}";
  }
  return R"({"extensions":{"settings":{)" + settings + "}}}";
}

// On the Linux desktop an extension that Chromium records only in a profile's Preferences (an
// unpacked one, or one loaded from the command line) or Secure Preferences counts as installed,
// and the developers' own identifiers are looked for when given.
TEST(LinuxScan, FindsExtensionsRecordedInAProfilesPreferences) {
  testing::ScopedLayout layout(PlatformLayout::linuxDesktop);
  TempDir home;
  testing::ScopedVariable homeVariable("HOME", home.path().string());
  const fs::path base = home / ".config";
  const std::string demo = "hlppfbpjjlgggpeedcpfhgahmmmpblbg";
  home.writeFile(".config/chromium/Default/Preferences", records({demo, "aaaaaaaaaaaaaaaa"}));
  home.writeFile(".config/chromium/Profile 2/Secure Preferences", records({kThird}));
  home.writeFile(".config/chromium/Guest Profile/Preferences", records({kChromeStore}));
  home.makeDirectories(fs::path(".config/chromium/Profile 3/Extensions") / kEdgeStore);
  // Sandboxed installs are read too.
  home.writeFile(
      ".var/app/com.brave.Browser/config/BraveSoftware/Brave-Browser/Default/Preferences",
      records({demo}));

  const auto scan = [&](std::vector<std::string> extra) {
    return ExtensionPresence::scan(base, BrowserCatalog::all(), FileManager::defaultManager(),
                                   extra);
  };
  EXPECT_EQ(scan({}), (std::vector<BrowserPresence>{{catalog("Chromium"), {kEdgeStore, kThird}}}));
  // Extra identifiers come after the published ones; repeats and malformed ones are passed over.
  const std::vector<BrowserPresence> withDemo = {{catalog("Chromium"), {kEdgeStore, kThird, demo}},
                                                 {catalog("BraveSoftware/Brave-Browser"), {demo}}};
  EXPECT_EQ(scan({demo}), withDemo);
  EXPECT_EQ(scan({"not-an-id", demo, kThird, demo}), withDemo);

  // The Mac layout keeps the folder rule alone.
  testing::ScopedLayout mac(PlatformLayout::macos);
  home.writeFile(".config/Chromium/Default/Preferences", records({kChromeStore, demo}));
  EXPECT_EQ(ExtensionPresence::scan(base, BrowserCatalog::all(), FileManager::defaultManager(),
                                    std::vector<std::string>{demo}),
            std::vector<BrowserPresence>{});
}

// A record file that is huge, malformed, deep, no regular file, or a link planted in a sandbox's
// folder is passed over: bounded reads, no crash, no wait.
TEST(LinuxScan, HostileRecordFilesAreSkipped) {
  testing::ScopedLayout layout(PlatformLayout::linuxDesktop);
  TempDir home;
  testing::ScopedVariable homeVariable("HOME", home.path().string());
  const fs::path profile = home.makeDirectories(".config/microsoft-edge/Default");
  const fs::path sandboxed =
      home.makeDirectories(".var/app/com.microsoft.Edge/config/microsoft-edge/Default");
  const std::string good = records({kEdgeStore});
  const auto outside = home.writeFile("elsewhere/records.json", good);

  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"cut short", [&] { home.writeFile(profile / "Preferences", good.substr(0, 30)); }},
      {"too large",
       [&] {
         std::string padded = good;
         padded.insert(1, ExtensionPresence::maxRecordFileBytes, ' ');
         home.writeFile(profile / "Preferences", padded);
       }},
      {"too deep",
       [&] {
         const std::size_t depth = json::maxDepth + 10;
         home.writeFile(profile / "Preferences", good.substr(0, good.size() - 1) + R"(,"x":)" +
                                                     std::string(depth, '[') +
                                                     std::string(depth, ']') + "}");
       }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo((profile / "Preferences").c_str(), 0600), 0); }},
      {"a folder", [&] { fs::create_directory(profile / "Secure Preferences"); }},
      {"a device", [&] { fs::create_symlink("/dev/zero", profile / "Preferences"); }},
      {"a link in a sandbox",
       [&] { fs::create_symlink(outside, sandboxed / "Secure Preferences"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& folder : {profile, sandboxed}) {
      for (const char* name : {"Preferences", "Secure Preferences"}) {
        fs::remove_all(folder / name);
      }
    }
    c.plant();
    EXPECT_EQ(ExtensionPresence::scan(home / ".config", BrowserCatalog::all(),
                                      FileManager::defaultManager()),
              std::vector<BrowserPresence>{});
  }
  // The same records in a regular file count.
  fs::remove(sandboxed / "Secure Preferences");
  home.writeFile(sandboxed / "Secure Preferences", good);
  EXPECT_EQ(ExtensionPresence::scan(home / ".config", BrowserCatalog::all(),
                                    FileManager::defaultManager()),
            (std::vector<BrowserPresence>{{catalog("Microsoft Edge"), {kEdgeStore}}}));
}

// The name of the profile folder that `folder` lists last (the order the scan sees).
std::string lastListedProfile(const fs::path& folder) {
  std::string last;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    if (ExtensionPresence::isProfileFolderName(name)) last = name;
  }
  return last;
}

// The names of the profile folders of `folder` in the order the scan sees them.
std::vector<std::string> listedProfiles(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    if (ExtensionPresence::isProfileFolderName(name)) names.push_back(name);
  }
  return names;
}

// A sandbox may plant hundreds of profiles whose record files are hard links of one large file
// (it pays the disk for one): the scan looks at the install's first maxSandboxedProfiles
// profiles and reads maxSandboxedRecordBytes of its record files at most, and still finds the
// extension in the other installs, natively and in another sandbox. A native install is the
// user's own: every one of its profiles is looked at.
TEST(LinuxScan, AHostileSandboxIsReadWithinItsBudget) {
  testing::ScopedLayout layout(PlatformLayout::linuxDesktop);
  TempDir home;
  testing::ScopedVariable homeVariable("HOME", home.path().string());
  constexpr std::size_t kProfiles = 300;
  static_assert(kProfiles > 2 * ExtensionPresence::maxSandboxedProfiles);
  const fs::path hostile = home.makeDirectories(".var/app/com.google.Chrome/config/google-chrome");
  const fs::path native = home.makeDirectories(".config/google-chrome");
  const auto padded = [](std::string_view id) {
    return R"({"extensions":{"settings":{")" + std::string(id) + R"(":{}}},"pad":")" +
           std::string(3u << 20, 'x') + "\"}";
  };
  // The shared file stops the streaming pass at its first byte, so that the test spends its time
  // reading rather than parsing (slow under the sanitizers): what is read is what counts here.
  const fs::path big = home.writeFile(".var/app/com.google.Chrome/big.json",
                                      "#" + padded("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"));
  for (std::size_t i = 1; i <= kProfiles; ++i) {
    const std::string name = "Profile " + std::to_string(i);
    fs::create_directory(hostile / name);
    fs::create_hard_link(big, hostile / name / "Preferences");
    fs::create_hard_link(big, hostile / name / "Secure Preferences");
    fs::create_directory(native / name);
  }
  // Beyond the profile budget the extension's folder is not looked for; within it, but past the
  // byte budget, a record file is not read.
  const auto order = listedProfiles(hostile);
  ASSERT_EQ(order.size(), kProfiles);
  home.makeDirectories(hostile / order.back() / "Extensions" / kEdgeStore);
  const fs::path late = hostile / order[ExtensionPresence::maxSandboxedProfiles - 1];
  fs::remove(late / "Secure Preferences");
  home.writeFile(late / "Secure Preferences", padded(kThird));
  // The user's own install and another sandbox are scanned whole.
  home.makeDirectories(native / lastListedProfile(native) / "Extensions" / kChromeStore);
  home.writeFile(
      ".var/app/com.brave.Browser/config/BraveSoftware/Brave-Browser/Default/Preferences",
      records({kEdgeStore}));

  const std::int64_t start = testing::bytesReadByThisProcess();
  ASSERT_GE(start, 0) << "the kernel does not count bytes read";
  const auto result = ExtensionPresence::scan(home / ".config", BrowserCatalog::all(),
                                              FileManager::defaultManager());
  const std::int64_t read = testing::bytesReadByThisProcess() - start;
  EXPECT_EQ(result,
            (std::vector<BrowserPresence>{{catalog("Google/Chrome"), {kChromeStore}},
                                          {catalog("BraveSoftware/Brave-Browser"), {kEdgeStore}}}));
  // The budget, and a little for listing folders and the other install's file.
  EXPECT_LE(read, std::int64_t{ExtensionPresence::maxSandboxedRecordBytes} + (256 << 10));
}

// A sandbox may fill its data folder with entries (here four budgets' worth of empty files; a
// million cost no more, bench/README.md): the scan reads
// only its first maxSandboxedEntries entries, through a bounded listing, and still finds the
// extension natively and in another sandbox. The user's own folders are listed whole.
TEST(LinuxScan, AHostileDataFolderIsListedWithinItsBudget) {
  testing::ScopedLayout layout(PlatformLayout::linuxDesktop);
  TempDir home;
  testing::ScopedVariable homeVariable("HOME", home.path().string());
  constexpr int kEntries = 4 * static_cast<int>(ExtensionPresence::maxSandboxedEntries);
  const fs::path hostile = home.makeDirectories(".var/app/com.google.Chrome/config/google-chrome");
  {
    const int folder = ::open(hostile.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    for (int i = 0; i < kEntries; ++i) {
      const int fd = ::openat(folder, ("e" + std::to_string(i)).c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0) << i;
      ::close(fd);
    }
    ::close(folder);
  }
  home.makeDirectories(fs::path(".config/google-chrome/Default/Extensions") / kChromeStore);
  home.makeDirectories(
      fs::path(
          ".var/app/com.brave.Browser/config/BraveSoftware/Brave-Browser/Profile 2/Extensions") /
      kEdgeStore);

  FakeFileManager files;
  const auto result = ExtensionPresence::scan(home / ".config", BrowserCatalog::all(), files);
  EXPECT_EQ(result,
            (std::vector<BrowserPresence>{{catalog("Google/Chrome"), {kChromeStore}},
                                          {catalog("BraveSoftware/Brave-Browser"), {kEdgeStore}}}));
  // Every sandboxed data folder, and only those, went through the bounded listing.
  const fs::path brave = home / ".var/app/com.brave.Browser/config/BraveSoftware/Brave-Browser/";
  const auto& listings = files.listings();
  const auto listedWithBudget = [&](const fs::path& folder) {
    return std::count(listings.begin(), listings.end(),
                      std::pair(folder, ExtensionPresence::maxSandboxedEntries)) == 1;
  };
  EXPECT_TRUE(listedWithBudget(hostile / ""));
  EXPECT_TRUE(listedWithBudget(brave));
  for (const auto& [folder, limit] : listings) {
    EXPECT_TRUE(folder.string().starts_with((home / ".var/app/").string())) << folder;
  }
  // The listing itself stops at the budget.
  const auto listed = FileManager::defaultManager().listBelow(
      home / ".var/app/com.google.Chrome", hostile / "", ExtensionPresence::maxSandboxedEntries);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), ExtensionPresence::maxSandboxedEntries);
}

}  // namespace
}  // namespace browser_bridge
