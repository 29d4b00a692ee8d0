// Sandboxed browsers over fake home trees: what the Linux layout finds, what the installer places
// there, what a helper inside the sandbox assumes, and what doctor says.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "browser_bridge/Doctor.hpp"
#include "browser_bridge/ExtensionPresence.hpp"
#include "browser_bridge/NativeHostManifest.hpp"
#include "browser_bridge/Platform.hpp"
#include "platform/Layouts.hpp"
#include "support/BytesRead.hpp"
#include "support/DesktopHome.hpp"
#include "support/Environment.hpp"
#include "support/Layout.hpp"
#include "support/TempDir.hpp"

namespace browser_bridge {
namespace {

namespace fs = std::filesystem;
using testing::ScopedVariable;
using testing::TempDir;
using Kind = BrowserInstall::Kind;

const BrowserKind& catalogNamed(std::string_view name) {
  for (const auto& kind : BrowserCatalog::all()) {
    if (kind.name == name) return kind;
  }
  throw std::logic_error("no such browser");
}

// A fresh home with a private runtime folder, the Linux layout in force, and a helper program.
class SandboxTest : public ::testing::Test, protected testing::DesktopHome {
 protected:
  // Doctor's rows, less those of browsers this machine has installed natively but that never ran
  // in this home (they have no folder here).
  std::vector<DoctorRow> doctor(const fs::path& helper) {
    auto rows = Doctor::check(helper, home_ / ".config", runtime_ / "velto" / "browser.sock");
    std::erase_if(rows, [](const DoctorRow& row) {
      return !row.install.sandboxed() && !fs::exists(row.install.dataFolder);
    });
    return rows;
  }

  std::vector<NativeHostManifest::InstallResult> install() {
    return NativeHostManifest::install(helper_.string(), home_ / ".config", BrowserCatalog::all(),
                                       FileManager::defaultManager());
  }
};

struct SandboxCase {
  const char* browser;  // catalog name
  Kind kind;
  const char* sandbox;     // Flatpak app id or Snap name
  const char* appFolder;   // relative to the home
  const char* dataFolder;  // relative to the home
  const char* runtime;     // relative to the runtime folder
};

const SandboxCase kSandboxes[] = {
    {"Chromium", Kind::flatpak, "org.chromium.Chromium", ".var/app/org.chromium.Chromium",
     ".var/app/org.chromium.Chromium/config/chromium", "app/org.chromium.Chromium"},
    {"Chrome", Kind::flatpak, "com.google.Chrome", ".var/app/com.google.Chrome",
     ".var/app/com.google.Chrome/config/google-chrome", "app/com.google.Chrome"},
    {"Chrome Dev", Kind::flatpak, "com.google.ChromeDev", ".var/app/com.google.ChromeDev",
     ".var/app/com.google.ChromeDev/config/google-chrome-unstable", "app/com.google.ChromeDev"},
    {"Edge", Kind::flatpak, "com.microsoft.Edge", ".var/app/com.microsoft.Edge",
     ".var/app/com.microsoft.Edge/config/microsoft-edge", "app/com.microsoft.Edge"},
    {"Edge Dev", Kind::flatpak, "com.microsoft.EdgeDev", ".var/app/com.microsoft.EdgeDev",
     ".var/app/com.microsoft.EdgeDev/config/microsoft-edge-dev", "app/com.microsoft.EdgeDev"},
    {"Brave", Kind::flatpak, "com.brave.Browser", ".var/app/com.brave.Browser",
     ".var/app/com.brave.Browser/config/BraveSoftware/Brave-Browser", "app/com.brave.Browser"},
    {"Vivaldi", Kind::flatpak, "com.vivaldi.Vivaldi", ".var/app/com.vivaldi.Vivaldi",
     ".var/app/com.vivaldi.Vivaldi/config/vivaldi", "app/com.vivaldi.Vivaldi"},
    {"Opera", Kind::flatpak, "com.opera.Opera", ".var/app/com.opera.Opera",
     ".var/app/com.opera.Opera/config/opera", "app/com.opera.Opera"},
    {"Chromium", Kind::snap, "chromium", "snap/chromium/common", "snap/chromium/common/chromium",
     "snap.chromium"},
};

// The table above follows every sandbox the Linux layout knows: a new Flathub id or Snap needs its
// row here, with the folders the sandbox sees.
TEST(SandboxCases, CoverEverySandboxTheLayoutKnows) {
  for (const auto& known : platform::linuxSandboxNames()) {
    const auto row = std::ranges::find_if(kSandboxes, [&](const SandboxCase& c) {
      return c.kind == known.kind && c.sandbox == known.name &&
             catalogNamed(c.browser).id() == known.browser;
    });
    EXPECT_TRUE(row != std::end(kSandboxes))
        << "kSandboxes has no row for the " << sandboxKindName(sandboxKindOf(known.kind)) << " "
        << known.name << " of " << known.browser;
  }
}

TEST_F(SandboxTest, EachSandboxIsFoundInstalledIntoAndNamedFromInside) {
  for (const auto& c : kSandboxes) {
    SCOPED_TRACE(c.sandbox);
    TempDir fresh;  // a home of its own per row
    ScopedVariable home("HOME", fresh.path().string());
    const BrowserKind& browser = catalogNamed(c.browser);
    const fs::path appFolder = fresh / c.appFolder;

    // Not installed: no row.
    for (const auto& place : Platform::current().installs(browser, fresh / ".config")) {
      EXPECT_FALSE(place.sandboxed()) << place.dataFolder;
    }
    // Found once its folder is there, with the paths the sandbox sees.
    fresh.makeDirectories(c.dataFolder);
    const auto places = Platform::current().installs(browser, fresh / ".config");
    ASSERT_EQ(places.size(), 2u);
    EXPECT_EQ(places[0].kind, Kind::none);
    const BrowserInstall& place = places[1];
    EXPECT_EQ(place.kind, c.kind);
    EXPECT_EQ(place.sandbox, c.sandbox);
    EXPECT_EQ(place.dataFolder, fresh / c.dataFolder / "");
    EXPECT_EQ(place.appFolder, appFolder);
    EXPECT_EQ(place.socketLink(), runtime_ / c.runtime / "velto" / "browser.sock");

    // The installer writes the sandbox's manifest naming a copy of the helper in its own folder.
    const auto rows = NativeHostManifest::install(
        helper_.string(), fresh / ".config", std::span(&browser, 1), FileManager::defaultManager());
    ASSERT_EQ(rows.size(), 1u);  // the native browser has no folder here
    EXPECT_EQ(rows[0].outcome.kind, NativeHostManifest::Outcome::Kind::written);
    EXPECT_EQ(rows[0].url, fresh / c.dataFolder / "NativeMessagingHosts" / "ai.omrik.velto.json");
    const fs::path copy = appFolder / "velto" / "VeltoBridge";
    EXPECT_EQ(testing::readFile(rows[0].url), NativeHostManifest::data(copy.string()));
    EXPECT_EQ(testing::readFile(copy), testing::readFile(helper_));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(copy)));
    EXPECT_TRUE(FileManager::defaultManager().isExecutableFile(copy));

    // The presence scan looks into the sandbox's profiles too.
    fresh.makeDirectories(fs::path(c.dataFolder) / "Profile 1" / "Extensions" /
                          NativeHostManifest::extensionIDs[2]);
    EXPECT_EQ(ExtensionPresence::scan(fresh / ".config", std::span(&browser, 1),
                                      FileManager::defaultManager()),
              (std::vector<BrowserPresence>{
                  {browser, {std::string(NativeHostManifest::extensionIDs[2])}}}));

    // The sandbox's name is the browser a connection from inside is pinned to. Its variable
    // alone, outside the sandbox, names neither the browser nor the socket (the bubblewrap and
    // Flatpak tests show the inside).
    EXPECT_EQ(Platform::current().browserOfSandbox(sandboxKindOf(c.kind), c.sandbox),
              browser.bundleIDs.front());
    const auto nativeSocket = Platform::current().defaultSocketPath();
    ScopedVariable inside(c.kind == Kind::flatpak ? "FLATPAK_ID" : "SNAP_NAME", c.sandbox);
    EXPECT_EQ(Platform::current().sandboxedBrowser(), std::nullopt);
    EXPECT_EQ(Platform::current().defaultSocketPath(), nativeSocket);
  }
}

TEST_F(SandboxTest, AChangedHelperRefreshesTheCopiesAndDoctorSeesIt) {
  home_.makeDirectories(".var/app/org.chromium.Chromium/config/chromium");
  home_.makeDirectories(".config/chromium");
  const auto kinds = [](const std::vector<NativeHostManifest::InstallResult>& rows) {
    std::vector<NativeHostManifest::Outcome::Kind> out;
    for (const auto& row : rows) out.push_back(row.outcome.kind);
    return out;
  };
  using Outcome = NativeHostManifest::Outcome::Kind;
  EXPECT_EQ(kinds(install()), (std::vector{Outcome::written, Outcome::written}));
  EXPECT_EQ(kinds(install()), (std::vector{Outcome::unchanged, Outcome::unchanged}));
  for (const auto& row : doctor(helper_)) {
    EXPECT_TRUE(row.ready()) << row.install.dataFolder;
    EXPECT_EQ(row.fix, std::nullopt);
  }

  // A new helper: the copy is stale until the next install refreshes it.
  home_.writeFile("opt/VeltoBridge", "#!/bin/sh\n# helper, version 2\n");
  const auto stale = doctor(helper_);
  ASSERT_EQ(stale.size(), 2u);
  EXPECT_EQ(stale[1].helperCurrent, false);
  EXPECT_EQ(kinds(install()), (std::vector{Outcome::unchanged, Outcome::written}));
  EXPECT_EQ(doctor(helper_)[1].helperCurrent, true);

  // A copy that lost its execute permission is rewritten too.
  const fs::path copy = home_ / ".var/app/org.chromium.Chromium/velto/VeltoBridge";
  ::chmod(copy.c_str(), 0644);
  EXPECT_EQ(doctor(helper_)[1].helper, DoctorRow::Helper::notExecutable);
  EXPECT_EQ(kinds(install()), (std::vector{Outcome::unchanged, Outcome::written}));
  EXPECT_TRUE(FileManager::defaultManager().isExecutableFile(copy));
}

// Whatever a sandbox plants where the copy of the helper goes, the installer and doctor read no
// more of it than the helper's size plus one byte: a larger file (here a sparse one, which costs
// the sandbox no disk) differs by its size alone and is replaced unread.
TEST_F(SandboxTest, APlantedCopyIsReadNoFurtherThanTheHelpersSize) {
  home_.makeDirectories(".var/app/org.chromium.Chromium/config/chromium");
  const fs::path copy =
      home_.makeDirectories(".var/app/org.chromium.Chromium/velto") / "VeltoBridge";
  const std::string helper = "#!/bin/sh\n# helper, version 1\n";
  struct Case {
    const char* name;
    std::uintmax_t size;  // the planted copy: the helper's bytes, cut short or padded with zeros
  };
  const Case cases[] = {
      {"huge and sparse", (256u << 20) - 1},
      {"one byte longer", helper.size() + 1},
      {"one byte shorter", helper.size() - 1},
  };
  // Everything else both calls read (the helper, manifests) is a few kilobytes.
  constexpr std::int64_t kOtherReads = 64 << 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(copy);
    std::ofstream(copy) << helper.substr(0, c.size);
    fs::resize_file(copy, c.size);
    fs::permissions(copy, fs::perms::owner_all);

    const std::int64_t start = testing::bytesReadByThisProcess();
    ASSERT_GE(start, 0) << "the kernel does not count bytes read";
    const auto rows = doctor(helper_);
    const std::int64_t afterDoctor = testing::bytesReadByThisProcess();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].helper, DoctorRow::Helper::ok);
    EXPECT_EQ(rows[0].helperCurrent, false);
    EXPECT_LT(afterDoctor - start, kOtherReads);

    const auto results = install();
    const std::int64_t afterInstall = testing::bytesReadByThisProcess();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].outcome.kind, NativeHostManifest::Outcome::Kind::written);
    EXPECT_LT(afterInstall - afterDoctor, kOtherReads);
    EXPECT_EQ(fs::file_size(copy), helper.size());
    EXPECT_EQ(doctor(helper_)[0].helperCurrent, true);
  }
}

TEST_F(SandboxTest, DoctorNamesWhatIsMissingAndHowToMendIt) {
  home_.makeDirectories(".config/chromium/NativeMessagingHosts");
  home_.writeFile(".config/chromium/NativeMessagingHosts/ai.omrik.velto.json",
                  NativeHostManifest::data("/elsewhere/VeltoBridge"));
  home_.makeDirectories(".config/google-chrome");
  home_.makeDirectories(".var/app/com.brave.Browser");  // installed, never started
  const auto rows = doctor(home_ / "missing-helper");
  struct Expected {
    const char* browser;
    Kind kind;
    DoctorRow::Manifest manifest;
    DoctorRow::Helper helper;
    const char* fixStart;
  };
  const Expected expected[] = {
      {"Chrome", Kind::none, DoctorRow::Manifest::missing, DoctorRow::Helper::missing,
       "put the VeltoBridge helper at "},
      {"Chromium", Kind::none, DoctorRow::Manifest::different, DoctorRow::Helper::missing,
       "put the VeltoBridge helper at "},
      {"Brave", Kind::flatpak, DoctorRow::Manifest::missing, DoctorRow::Helper::missing,
       "start Brave (flatpak com.brave.Browser) once"},
  };
  ASSERT_EQ(rows.size(), std::size(expected));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(expected[i].browser);
    EXPECT_EQ(rows[i].browser.name, expected[i].browser);
    EXPECT_EQ(rows[i].install.kind, expected[i].kind);
    EXPECT_EQ(rows[i].manifest, expected[i].manifest);
    EXPECT_EQ(rows[i].helper, expected[i].helper);
    EXPECT_FALSE(rows[i].ready());
    ASSERT_TRUE(rows[i].fix.has_value());
    EXPECT_TRUE(rows[i].fix->starts_with(expected[i].fixStart)) << *rows[i].fix;
    EXPECT_NE(rows[i].fix->find("velto-host install-manifests --helper"), std::string::npos);
  }
  EXPECT_EQ(rows[2].socketReachable, false);
  EXPECT_EQ(rows[0].socketReachable, std::nullopt);
}

// After the package that held the helper was removed, its manifest stays in the user's home
// naming a program that is gone: broken, with the two ways on (install again, or leave).
TEST_F(SandboxTest, DoctorCallsTheHostsManifestNamingAGoneProgramBroken) {
  const fs::path manifest = home_ / ".config/chromium/NativeMessagingHosts/ai.omrik.velto.json";
  home_.writeFile(".config/chromium/NativeMessagingHosts/ai.omrik.velto.json",
                  NativeHostManifest::data("/usr/libexec/browser-bridge-gone/VeltoBridge"));
  // The native Chromium's row, whatever else this machine has installed.
  const auto chromium = [&] {
    for (const auto& row : doctor(helper_)) {
      if (row.browser.name == "Chromium" && row.install.kind == Kind::none) return row;
    }
    ADD_FAILURE() << "no row for the native Chromium";
    return DoctorRow{};
  };
  auto rows = std::vector{chromium()};
  EXPECT_EQ(rows[0].manifest, DoctorRow::Manifest::broken);
  EXPECT_EQ(DoctorRow::name(rows[0].manifest), "broken");
  EXPECT_FALSE(rows[0].ready());
  ASSERT_TRUE(rows[0].fix.has_value());
  EXPECT_TRUE(rows[0].fix->starts_with(
      "the manifest names /usr/libexec/browser-bridge-gone/VeltoBridge, which no longer exists"))
      << *rows[0].fix;
  EXPECT_NE(rows[0].fix->find("run: velto-host install-manifests --helper '" + helper_.string()),
            std::string::npos)
      << *rows[0].fix;
  EXPECT_NE(rows[0].fix->find("to leave it, run: velto-host uninstall-manifests"),
            std::string::npos)
      << *rows[0].fix;

  // Naming a program that is there, or another host's manifest naming a gone one: different.
  const fs::path other = home_.writeFile("opt/other/VeltoBridge", "#!/bin/sh\n");
  ::chmod(other.c_str(), 0755);
  home_.writeFile(".config/chromium/NativeMessagingHosts/ai.omrik.velto.json",
                  NativeHostManifest::data(other.string()));
  EXPECT_EQ(chromium().manifest, DoctorRow::Manifest::different);
  home_.writeFile(".config/chromium/NativeMessagingHosts/ai.omrik.velto.json",
                  R"({"name":"com.example.other","path":"/gone/host","type":"stdio"})");
  EXPECT_EQ(chromium().manifest, DoctorRow::Manifest::different);
  fs::remove(manifest);
}

TEST_F(SandboxTest, DoctorNeverCallsANativeManifestNamingASandboxedProgramOk) {
  // Written by an older installer, or led there: the native Chromium would start a program that
  // the Brave sandbox can rewrite.
  const fs::path inside = home_.writeFile(".var/app/com.brave.Browser/velto/VeltoBridge", "x");
  ::chmod(inside.c_str(), 0755);
  home_.writeFile(".config/chromium/NativeMessagingHosts/ai.omrik.velto.json",
                  NativeHostManifest::data(inside.string()));
  const auto rows = doctor(inside);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].install.kind, Kind::none);
  EXPECT_EQ(rows[0].manifest, DoctorRow::Manifest::different);
  EXPECT_FALSE(rows[0].ready());
  ASSERT_TRUE(rows[0].fix.has_value());
  EXPECT_NE(rows[0].fix->find("inside a sandboxed browser's folder"), std::string::npos)
      << *rows[0].fix;
}

TEST_F(SandboxTest, UninstallTakesAwayWhatTheInstallerPlacedAndNothingElse) {
  home_.makeDirectories(".config/chromium");
  home_.makeDirectories(".var/app/org.chromium.Chromium/config/chromium");
  home_.makeDirectories(".var/app/com.brave.Browser/config/BraveSoftware/Brave-Browser");
  home_.makeDirectories("snap/chromium/common/chromium");
  for (const auto& row : install()) {
    ASSERT_EQ(row.outcome.kind, NativeHostManifest::Outcome::Kind::written) << row.url;
  }
  // An older helper's copy goes too; a file of the sandbox's own keeps its folder.
  const fs::path chromiumCopy = home_ / ".var/app/org.chromium.Chromium/velto/VeltoBridge";
  home_.writeFile(chromiumCopy, "#!/bin/sh\n# helper, version 0\n");
  const fs::path braveNotes = home_.writeFile(".var/app/com.brave.Browser/velto/notes", "mine\n");
  const auto uninstall = [&] {
    return NativeHostManifest::uninstall(home_ / ".config", BrowserCatalog::all(),
                                         FileManager::defaultManager());
  };

  using Outcome = NativeHostManifest::Outcome::Kind;
  for (const auto expected : {Outcome::removed, Outcome::absent}) {
    const auto rows = uninstall();
    ASSERT_EQ(rows.size(), 4u);
    for (const auto& row : rows) {
      EXPECT_EQ(row.outcome.kind, expected) << row.url << ": " << row.outcome.message;
      EXPECT_FALSE(fs::exists(fs::symlink_status(row.url))) << row.url;
      EXPECT_TRUE(fs::is_directory(row.url.parent_path())) << "the hosts folder stays";
    }
  }
  EXPECT_FALSE(fs::exists(chromiumCopy.parent_path()));
  EXPECT_FALSE(fs::exists(home_ / "snap/chromium/common/velto"));
  EXPECT_FALSE(fs::exists(home_ / ".var/app/com.brave.Browser/velto/VeltoBridge"));
  EXPECT_EQ(testing::readFile(braveNotes), "mine\n");
  EXPECT_EQ(testing::readFile(helper_), "#!/bin/sh\n# helper, version 1\n");

  // Doctor afterwards: every row missing.
  const auto rows = doctor(helper_);
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.manifest, DoctorRow::Manifest::missing) << row.manifestPath;
    if (row.install.sandboxed()) {
      EXPECT_EQ(row.helper, DoctorRow::Helper::missing);
    }
  }

  // A folder where the copy should be is not the copy: the row fails and the folder stays.
  install();
  fs::remove(chromiumCopy);
  fs::create_directory(chromiumCopy);
  for (const auto& row : uninstall()) {
    if (!row.url.string().starts_with((home_ / ".var/app/org.chromium.Chromium").string())) {
      EXPECT_EQ(row.outcome.kind, Outcome::removed) << row.url;
      continue;
    }
    EXPECT_EQ(row.outcome.kind, Outcome::failed);
    EXPECT_NE(row.outcome.message.find(chromiumCopy.string()), std::string::npos)
        << row.outcome.message;
  }
  EXPECT_TRUE(fs::is_directory(chromiumCopy));
}

}  // namespace
}  // namespace browser_bridge
