// The helper's copies in sandboxed browsers' folders follow the installed helper, on real files
// in a fresh home: after an upgrade each copy that is there is replaced once, a sandbox without
// one gets none, a link a sandbox planted leads no write out of it, and the service brings the
// copies to the helper installed with its program when it starts.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "browser_bridge/BridgePaths.hpp"
#include "browser_bridge/BrowserBridgeService.hpp"
#include "browser_bridge/NativeHostManifest.hpp"
#include "browser_bridge/asio/AsioLoop.hpp"
#include "integration/HelperCopies.hpp"
#include "support/DesktopHome.hpp"
#include "support/LogCapture.hpp"
#include "support/SandboxTree.hpp"
#include "support/TempDir.hpp"

namespace browser_bridge {
namespace {

namespace fs = std::filesystem;
using Kind = HelperCopies::Refreshed::Kind;

constexpr const char* kVersion2 = "#!/bin/sh\n# helper, version 2\n";

using testing::outsideSandboxes;

ino_t inodeOf(const fs::path& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

mode_t modeOf(const fs::path& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// A home with the native Chromium and three sandboxed installs (Flatpak Chromium and Brave, the
// Chromium Snap), the helper at opt/VeltoBridge (version 1) and a program of the user's own.
class HelperCopiesTest : public ::testing::Test, protected testing::DesktopHome {
 protected:
  HelperCopiesTest() {
    home_.makeDirectories(".config/chromium");
    home_.makeDirectories(".var/app/org.chromium.Chromium/config/chromium");
    home_.makeDirectories(".var/app/com.brave.Browser/config/BraveSoftware/Brave-Browser");
    home_.makeDirectories("snap/chromium/common/chromium");
    home_.writeFile(".local/bin/VeltoBridge", "the user's own program\n");
  }

  void install() {
    for (const auto& row :
         NativeHostManifest::install(helper_.string(), home_ / ".config", BrowserCatalog::all(),
                                     FileManager::defaultManager())) {
      ASSERT_NE(row.outcome.kind, NativeHostManifest::Outcome::Kind::failed)
          << row.url << ": " << row.outcome.message;
    }
  }

  // The package manager replaces the installed helper; the copies keep the old bytes.
  void upgrade() { home_.writeFile("opt/VeltoBridge", kVersion2); }

  std::vector<HelperCopies::Refreshed> refresh() {
    return HelperCopies::refresh(helper_, home_ / ".config", BrowserCatalog::all(),
                                 FileManager::defaultManager());
  }

  fs::path chromiumCopy() const {
    return home_ / ".var/app/org.chromium.Chromium/velto/VeltoBridge";
  }
  fs::path braveCopy() const { return home_ / ".var/app/com.brave.Browser/velto/VeltoBridge"; }
  fs::path snapCopy() const { return home_ / "snap/chromium/common/velto/VeltoBridge"; }
};

// What each copy came out as, by its path.
std::map<fs::path, Kind> kinds(const std::vector<HelperCopies::Refreshed>& rows) {
  std::map<fs::path, Kind> out;
  for (const auto& row : rows) {
    EXPECT_TRUE(out.emplace(row.copy, row.kind).second) << "two rows for " << row.copy;
    EXPECT_EQ(row.copy, row.install.helperCopy());
  }
  return out;
}

TEST_F(HelperCopiesTest, AnUpgradeReplacesEachCopyThereOnceAndPlacesNoNewOne) {
  install();
  // Brave's sandbox has no copy (the user took it away): it is not given one.
  fs::remove_all(braveCopy().parent_path());
  const auto manifests =
      testing::readFile(home_ /
                        ".var/app/org.chromium.Chromium/config/chromium/NativeMessagingHosts/"
                        "ai.omrik.velto.json");
  upgrade();

  EXPECT_EQ(kinds(refresh()), (std::map<fs::path, Kind>{{chromiumCopy(), Kind::replaced},
                                                        {snapCopy(), Kind::replaced}}));
  for (const auto& copy : {chromiumCopy(), snapCopy()}) {
    EXPECT_EQ(testing::readFile(copy), kVersion2) << copy;
    EXPECT_EQ(modeOf(copy) & 0111, 0111u) << copy << " is not executable";
  }
  EXPECT_FALSE(fs::exists(braveCopy().parent_path()));
  // Only copies change: the manifests stay as the installer wrote them.
  EXPECT_EQ(testing::readFile(home_ / ".var/app/org.chromium.Chromium/config/chromium/"
                                      "NativeMessagingHosts/ai.omrik.velto.json"),
            manifests);

  // Compared before written: a current copy is not written again.
  const ino_t chromium = inodeOf(chromiumCopy());
  const ino_t snap = inodeOf(snapCopy());
  EXPECT_EQ(kinds(refresh()), (std::map<fs::path, Kind>{{chromiumCopy(), Kind::current},
                                                        {snapCopy(), Kind::current}}));
  EXPECT_EQ(inodeOf(chromiumCopy()), chromium);
  EXPECT_EQ(inodeOf(snapCopy()), snap);

  // The right bytes without the right to run them are no usable copy either.
  ::chmod(snapCopy().c_str(), 0644);
  EXPECT_EQ(kinds(refresh())[snapCopy()], Kind::replaced);
  EXPECT_EQ(modeOf(snapCopy()) & 0111, 0111u);
}

TEST_F(HelperCopiesTest, APlantedLinkGetsNothingWrittenOutsideTheSandbox) {
  struct Case {
    const char* name;
    fs::path link;    // replaces what was there
    fs::path target;  // outside the sandbox
  };
  const Case cases[] = {
      {"at the copy's place, onto the user's program", chromiumCopy(),
       home_ / ".local/bin/VeltoBridge"},
      {"at the copy's place, onto nothing yet", chromiumCopy(), home_ / ".local/bin/new"},
      {"in place of the copy's folder", chromiumCopy().parent_path(), home_ / ".local/bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    home_.writeFile("opt/VeltoBridge", "#!/bin/sh\n# helper, version 1\n");
    install();
    fs::remove_all(c.link);
    fs::create_symlink(c.target, c.link);
    upgrade();
    const std::string before = outsideSandboxes(home_.path());

    // Twice: a second run is not led out either.
    for (int run = 0; run < 2; ++run) {
      for (const auto& row : refresh()) {
        if (row.copy != chromiumCopy()) {
          EXPECT_NE(row.kind, Kind::failed) << row.copy << ": " << row.message;
          continue;
        }
        EXPECT_EQ(row.kind, Kind::failed);
        EXPECT_NE(row.message.find(c.link.string()), std::string::npos)
            << "the reason does not name the link: " << row.message;
      }
    }
    EXPECT_EQ(outsideSandboxes(home_.path()), before);
    EXPECT_EQ(fs::read_symlink(c.link), c.target) << "the planted link was changed";
    EXPECT_EQ(testing::readFile(snapCopy()), kVersion2);
    fs::remove(c.link);
  }
}

TEST_F(HelperCopiesTest, WithoutAReadableHelperTheCopiesStayAsTheyAre) {
  install();
  const std::string old = testing::readFile(chromiumCopy());
  fs::remove(helper_);
  const auto rows = refresh();
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.kind, Kind::failed) << row.copy;
    EXPECT_NE(row.message.find(helper_.string()), std::string::npos) << row.message;
    EXPECT_EQ(testing::readFile(row.copy), old);
  }
}

// The service, as it starts, brings every copy to the helper installed with its program (this
// test's: the build's bin/VeltoBridge beside it), which differs from the one they were made from.
TEST_F(HelperCopiesTest, TheServiceReplacesStaleCopiesAsItStarts) {
  install();
  const fs::path installed = BB_BINARY_DIR "/bin/VeltoBridge";
  ASSERT_EQ(BridgePaths::installedHelper(), installed);
  testing::LogCapture log;
  asio::io_context io;
  auto service = BrowserBridgeService::create(io.get_executor(),
                                              (runtime_ / "velto/browser.sock").string(), "1.0");
  service->start();
  ASSERT_TRUE(service->isListening());
  const std::string bytes = testing::readFile(installed);
  std::vector<std::string> expected;
  for (const auto& copy : {chromiumCopy(), braveCopy(), snapCopy()}) {
    EXPECT_EQ(testing::readFile(copy), bytes) << copy;
    expected.push_back("bridge helper copy replaced at " + copy.string());
  }
  const auto lines = log.lines();
  for (const auto& line : expected) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
  service->stop();

  // Started again, it finds them current and writes nothing.
  const ino_t before = inodeOf(chromiumCopy());
  log.take();
  service->start();
  EXPECT_EQ(inodeOf(chromiumCopy()), before);
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("helper copy"), std::string::npos) << line;
  }
  service->stop();
}

}  // namespace
}  // namespace browser_bridge
