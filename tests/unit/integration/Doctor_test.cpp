// Doctor, the installer's skipped installs and the uninstaller over a fake home on the Linux
// desktop: a browser installed but never started, the same browser after its first start, the
// way out again, a stale helper copy, and a listening check that opens no connection.

#include "browser_bridge/Doctor.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "browser_bridge/NativeHostManifest.hpp"
#include "support/DesktopHome.hpp"
#include "support/Environment.hpp"
#include "support/Layout.hpp"
#include "support/TempDir.hpp"
#include "wire/UnixSocket.hpp"

namespace browser_bridge {
namespace {

namespace fs = std::filesystem;
using testing::ScopedVariable;
using testing::TempDir;
using Outcome = NativeHostManifest::Outcome::Kind;

const BrowserKind& catalogNamed(std::string_view name) {
  for (const auto& kind : BrowserCatalog::all()) {
    if (kind.name == name) return kind;
  }
  throw std::logic_error("no such browser");
}

// A fresh home with a private runtime folder and a helper, the Linux layout in force, and PATH
// holding only a launcher of Vivaldi, a browser that is installed here and has never run.
class DoctorTest : public ::testing::Test, protected testing::DesktopHome {
 protected:
  DoctorTest() : pathVariable_("PATH", (home_ / "bin").string()) {
    const auto launcher = home_.writeFile("bin/vivaldi", "#!/bin/sh\n");
    ::chmod(launcher.c_str(), 0755);
  }

  std::vector<DoctorRow> check() {
    return Doctor::check(helper_, home_ / ".config", runtime_ / "velto" / "browser.sock");
  }

  // The row of `browser` (its first install), or nothing.
  std::optional<DoctorRow> rowOf(std::string_view browser) {
    for (auto& row : check()) {
      if (row.browser.name == browser) return row;
    }
    return std::nullopt;
  }

  ScopedVariable pathVariable_;
};

TEST_F(DoctorTest, ABrowserThatNeverRanIsNamedThenReadyThenMissingAgain) {
  const fs::path folder = home_ / ".config/vivaldi";
  const fs::path manifest = folder / "NativeMessagingHosts/ai.omrik.velto.json";
  const std::string install = "velto-host install-manifests --helper '" + helper_.string() + "'";

  // Never started: a row that says to start it once; the installer names it and makes nothing.
  auto row = rowOf("Vivaldi");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->install.kind, BrowserInstall::Kind::none);
  EXPECT_EQ(row->install.dataFolder, folder / "");
  EXPECT_EQ(row->manifest, DoctorRow::Manifest::missing);
  EXPECT_FALSE(row->ready());
  EXPECT_EQ(row->fix, "start Vivaldi once, then run: " + install);
  const auto skipped = NativeHostManifest::skippedInstalls(home_ / ".config", BrowserCatalog::all(),
                                                           FileManager::defaultManager());
  const auto vivaldi = std::find_if(skipped.begin(), skipped.end(),
                                    [](const auto& s) { return s.browser.name == "Vivaldi"; });
  ASSERT_NE(vivaldi, skipped.end());
  // The launcher, unless this machine has Vivaldi's own executable.
  const auto program = Platform::current().nativeProgram(catalogNamed("Vivaldi"));
  ASSERT_TRUE(program.has_value());
  EXPECT_NE(vivaldi->reason.find(program->string()), std::string::npos) << vivaldi->reason;
  EXPECT_NE(vivaldi->reason.find("never been started"), std::string::npos) << vivaldi->reason;
  for (const auto& written :
       NativeHostManifest::install(helper_.string(), home_ / ".config", BrowserCatalog::all(),
                                   FileManager::defaultManager())) {
    EXPECT_NE(written.browser.name, "Vivaldi");
  }
  EXPECT_FALSE(fs::exists(folder));

  // Started once: the installer writes, doctor is content, nothing is skipped any more.
  home_.makeDirectories(".config/vivaldi/Default");
  const auto rows = NativeHostManifest::install(helper_.string(), home_ / ".config",
                                                std::span(&catalogNamed("Vivaldi"), 1),
                                                FileManager::defaultManager());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].outcome.kind, Outcome::written);
  row = rowOf("Vivaldi");
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE(row->ready());
  EXPECT_EQ(row->fix, std::nullopt);
  EXPECT_TRUE(NativeHostManifest::skippedInstalls(home_ / ".config",
                                                  std::span(&catalogNamed("Vivaldi"), 1),
                                                  FileManager::defaultManager())
                  .empty());

  // The way out: the manifest goes, its folder and the browser's stay; a second run finds
  // nothing of ours.
  for (const auto expected : {Outcome::removed, Outcome::absent}) {
    const auto removed = NativeHostManifest::uninstall(
        home_ / ".config", std::span(&catalogNamed("Vivaldi"), 1), FileManager::defaultManager());
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].url, manifest);
    EXPECT_EQ(removed[0].outcome.kind, expected) << removed[0].outcome.message;
  }
  EXPECT_FALSE(fs::exists(manifest));
  EXPECT_TRUE(fs::is_directory(manifest.parent_path()));
  row = rowOf("Vivaldi");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->manifest, DoctorRow::Manifest::missing);
  EXPECT_EQ(row->fix, install);
}

TEST_F(DoctorTest, OnlyTheManifestFileOfOursIsRemovedFromANativeFolder) {
  const fs::path hosts = home_.makeDirectories(".config/vivaldi/NativeMessagingHosts");
  const fs::path manifest = hosts / "ai.omrik.velto.json";
  const auto uninstall = [&] {
    const auto rows = NativeHostManifest::uninstall(
        home_ / ".config", std::span(&catalogNamed("Vivaldi"), 1), FileManager::defaultManager());
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? NativeHostManifest::Outcome() : rows[0].outcome;
  };
  // A link of that name (the user's own arrangement) goes, what it names stays.
  const auto kept = home_.writeFile("dotfiles/ai.omrik.velto.json", "{}\n");
  fs::create_symlink(kept, manifest);
  EXPECT_EQ(uninstall().kind, Outcome::removed);
  EXPECT_FALSE(fs::exists(fs::symlink_status(manifest)));
  EXPECT_EQ(testing::readFile(kept), "{}\n");
  // A folder of that name is not a manifest: the row fails and the folder stays.
  home_.makeDirectories(".config/vivaldi/NativeMessagingHosts/ai.omrik.velto.json");
  const auto failed = uninstall();
  EXPECT_EQ(failed.kind, Outcome::failed);
  EXPECT_NE(failed.message.find(manifest.string()), std::string::npos) << failed.message;
  EXPECT_TRUE(fs::is_directory(manifest));
  // Other hosts' manifests are never touched.
  fs::remove(manifest);
  home_.writeFile(".config/vivaldi/NativeMessagingHosts/com.example.other.json", "{}\n");
  EXPECT_EQ(uninstall().kind, Outcome::absent);
  EXPECT_TRUE(fs::exists(hosts / "com.example.other.json"));
}

TEST_F(DoctorTest, AStaleHelperCopyIsReadyButGetsAFix) {
  home_.makeDirectories(".var/app/org.chromium.Chromium/config/chromium");
  for (const auto& row :
       NativeHostManifest::install(helper_.string(), home_ / ".config", BrowserCatalog::all(),
                                   FileManager::defaultManager())) {
    EXPECT_NE(row.outcome.kind, Outcome::failed) << row.outcome.message;
  }
  const auto sandboxed = [&] {
    for (auto& row : check()) {
      if (row.install.sandboxed()) return row;
    }
    throw std::logic_error("no sandboxed row");
  };
  EXPECT_EQ(sandboxed().fix, std::nullopt);
  home_.writeFile("opt/VeltoBridge", "#!/bin/sh\n# helper, version 2\n");
  const DoctorRow stale = sandboxed();
  EXPECT_EQ(stale.helperCurrent, false);
  EXPECT_TRUE(stale.ready());
  ASSERT_TRUE(stale.fix.has_value());
  EXPECT_TRUE(stale.fix->starts_with("the copy of the helper at " + stale.helperPath.string() +
                                     " differs from " + helper_.string()))
      << *stale.fix;
  EXPECT_TRUE(
      stale.fix->ends_with("run: velto-host install-manifests --helper '" + helper_.string() + "'"))
      << *stale.fix;
}

// A socket bound at `path` that does not listen, or nothing.
std::optional<int> boundSocket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return fd;
}

TEST(DoctorListening, ASocketListensOnlyWhileSomebodyAcceptsAndIsNeverConnectedTo) {
  TempDir temp;
  const fs::path path = temp / "app.sock";
  EXPECT_FALSE(Doctor::isListening(path)) << "nothing there";

  const auto listener = UnixSocket::listen(path.string());
  ASSERT_TRUE(listener.has_value());
  EXPECT_TRUE(Doctor::isListening(path));
  // Relative to the working folder, as a user may name it.
  const fs::path previous = fs::current_path();
  fs::current_path(temp.path());
  EXPECT_TRUE(Doctor::isListening("app.sock"));
  fs::current_path(previous);
  // Nothing connected: no connection waits to be accepted.
  ::fcntl(*listener, F_SETFL, ::fcntl(*listener, F_GETFL) | O_NONBLOCK);
  EXPECT_EQ(::accept(*listener, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EAGAIN);

  // The listener gone, its socket file left behind: nobody listens.
  ::close(*listener);
  ASSERT_TRUE(fs::is_socket(path));
  EXPECT_FALSE(Doctor::isListening(path));
  fs::remove(path);

  // Bound but not listening, and a file that is no socket.
  const auto bound = boundSocket(path);
  ASSERT_TRUE(bound.has_value());
  EXPECT_FALSE(Doctor::isListening(path));
  ::close(*bound);
  fs::remove(path);
  temp.writeFile("app.sock", "not a socket");
  EXPECT_FALSE(Doctor::isListening(path));
}

}  // namespace
}  // namespace browser_bridge
