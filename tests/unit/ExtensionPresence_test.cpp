#include "browser_bridge/ExtensionPresence.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "browser_bridge/NativeHostManifest.hpp"
#include "support/FakeFileManager.hpp"
#include "support/Layout.hpp"
#include "support/TempDir.hpp"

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

}  // namespace
}  // namespace browser_bridge
