#include "browser_bridge/Platform.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "helper/ParentProcess.hpp"
#include "platform/Layouts.hpp"
#include "support/Environment.hpp"
#include "support/Layout.hpp"
#include "support/TempDir.hpp"

namespace browser_bridge {
namespace {

namespace fs = std::filesystem;

TEST(Platform, LayoutNames) {
  EXPECT_EQ(Platform::layoutNamed("linux"), PlatformLayout::linuxDesktop);
  EXPECT_EQ(Platform::layoutNamed("macos"), PlatformLayout::macos);
  for (const std::string_view other : {"", "Linux", "MACOS", "darwin", "macos "}) {
    EXPECT_EQ(Platform::layoutNamed(other), std::nullopt) << other;
  }
  EXPECT_EQ(Platform::nameOf(PlatformLayout::linuxDesktop), "linux");
  EXPECT_EQ(Platform::nameOf(PlatformLayout::macos), "macos");
  EXPECT_EQ(Platform::of(PlatformLayout::macos).layout(), PlatformLayout::macos);
}

TEST(Platform, TheEnvironmentNamesTheLayout) {
  struct Case {
    const char* value;  // null: unset
    std::optional<PlatformLayout> expected;
  };
  const Case cases[] = {{nullptr, PlatformLayout::linuxDesktop},
                        {"", PlatformLayout::linuxDesktop},
                        {"linux", PlatformLayout::linuxDesktop},
                        {"macos", PlatformLayout::macos},
                        {"windows", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    c.value ? ::setenv("VELTO_PLATFORM_LAYOUT", c.value, 1) : ::unsetenv("VELTO_PLATFORM_LAYOUT");
    EXPECT_EQ(Platform::layoutFromEnvironment(), c.expected);
  }
  ::unsetenv("VELTO_PLATFORM_LAYOUT");
}

TEST(Platform, LinuxKnowsBrowsersByTheirExecutables) {
  const Platform& desktop = Platform::of(PlatformLayout::linuxDesktop);
  struct Case {
    const char* executable;
    std::optional<std::string_view> bundleID;
  };
  const Case cases[] = {
      {"/usr/lib/chromium/chromium", "org.chromium.Chromium"},
      {"/usr/lib/chromium-browser/chromium-browser", "org.chromium.Chromium"},
      {"/usr/lib64/chromium-browser/chromium-browser", "org.chromium.Chromium"},
      {"/snap/chromium/2941/usr/lib/chromium-browser/chrome", "org.chromium.Chromium"},
      {"/opt/google/chrome/chrome", "com.google.Chrome"},
      {"/opt/google/chrome-beta/chrome", "com.google.Chrome.beta"},
      {"/opt/google/chrome-unstable/chrome", "com.google.Chrome.dev"},
      {"/opt/google/chrome-canary/chrome", "com.google.Chrome.canary"},
      {"/home/dev/cft/chrome-linux64/chrome", "com.google.chrome.for.testing"},
      {"/opt/microsoft/msedge/msedge", "com.microsoft.edgemac"},
      {"/opt/microsoft/msedge-beta/msedge", "com.microsoft.edgemac.Beta"},
      {"/opt/microsoft/msedge-dev/msedge", "com.microsoft.edgemac.Dev"},
      {"/opt/brave.com/brave/brave", "com.brave.Browser"},
      {"/opt/vivaldi/vivaldi-bin", "com.vivaldi.Vivaldi"},
      {"/usr/lib/x86_64-linux-gnu/opera/opera", "com.operasoftware.Opera"},
      // Wrappers, look-alikes and other programs are not browsers.
      {"/usr/bin/chromium", std::nullopt},
      {"/usr/lib/chromium/chromium-extra", std::nullopt},
      {"/opt/google/chrome/chrome_crashpad_handler", std::nullopt},
      {"/usr/lib/firefox/firefox", std::nullopt},
      {"/bin/bash", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable);
    EXPECT_EQ(desktop.browserForExecutable(c.executable), c.bundleID);
  }
  // Every row of the layout's table (each browser with a Linux build) has a case above.
  for (const BrowserKind& kind : BrowserCatalog::all()) {
    if (!desktop.dataFolder(kind, "/base")) continue;  // no Linux build, no row
    EXPECT_TRUE(std::ranges::any_of(
        cases, [&](const Case& c) { return c.bundleID && kind.matches(*c.bundleID); }))
        << "no executable of " << kind.name << " among the cases";
  }
  // The Mac layout knows browsers by their application bundles only.
  EXPECT_EQ(Platform::of(PlatformLayout::macos).browserForExecutable("/usr/lib/chromium/chromium"),
            std::nullopt);
}

const BrowserKind& catalogNamed(std::string_view name) {
  for (const auto& kind : BrowserCatalog::all()) {
    if (kind.name == name) return kind;
  }
  throw std::logic_error("no such browser");
}

// A browser installed but never started is known by its program: where the vendor's package puts
// it, else a launcher in PATH. The folders of PATH are fakes here; what the machine itself has
// installed is looked up with an empty PATH first and always comes first.
TEST(Platform, LinuxFindsInstalledBrowsersByTheirPrograms) {
  const Platform& desktop = Platform::of(PlatformLayout::linuxDesktop);
  testing::TempDir temp;
  const auto first = temp.makeDirectories("first");
  const auto second = temp.makeDirectories("second");
  const auto program = [&](const fs::path& path, mode_t mode) {
    temp.writeFile(path.lexically_relative(temp.path()), "#!/bin/sh\n");
    ::chmod(path.c_str(), mode);
  };
  program(first / "vivaldi", 0755);
  program(first / "brave-browser", 0644);  // not executable: passed over
  program(second / "brave-browser-stable", 0755);
  program(second / "google-chrome-beta", 0755);
  program(first / "google-chrome-beta", 0755);   // the first folder of PATH wins
  temp.makeDirectories("first/microsoft-edge");  // a folder is no program
  program(temp / "snapd/snap", 0755);            // snapd's program, which /snap/bin links to
  fs::create_symlink(temp / "snapd/snap", first / "google-chrome");
  program(temp / "elsewhere/opera", 0755);  // in no folder of PATH

  struct Case {
    const char* browser;
    std::optional<fs::path> launcher;  // what PATH gives
  };
  const Case cases[] = {
      {"Vivaldi", first / "vivaldi"},
      {"Brave", second / "brave-browser-stable"},
      {"Chrome Beta", first / "google-chrome-beta"},
      {"Edge", std::nullopt},
      {"Chrome", std::nullopt},  // a launcher that starts a Snap
      {"Opera", std::nullopt},
      {"Chrome for Testing", std::nullopt},  // unpacked anywhere, no launcher
      {"Edge Canary", std::nullopt},         // no Linux build
      {"Arc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.browser);
    const BrowserKind& browser = catalogNamed(c.browser);
    std::optional<fs::path> machine;
    {
      testing::ScopedVariable path("PATH", "");
      machine = desktop.nativeProgram(browser);
    }
    if (machine) {
      EXPECT_TRUE(machine->is_absolute()) << *machine;
      EXPECT_EQ(::access(machine->c_str(), X_OK), 0) << *machine;
    }
    testing::ScopedVariable path("PATH", "relative/bin:" + first.string() + "::" + second.string());
    EXPECT_EQ(desktop.nativeProgram(browser), machine ? machine : c.launcher);
    EXPECT_EQ(Platform::of(PlatformLayout::macos).nativeProgram(browser), std::nullopt);
  }
  // Debian's Chromium, where it is installed, is found by its executable.
  if (::access("/usr/lib/chromium/chromium", X_OK) == 0) {
    EXPECT_EQ(desktop.nativeProgram(catalogNamed("Chromium")), "/usr/lib/chromium/chromium");
  }
}

// The README's bullet item that starts with `marker`, its lines joined by single spaces.
std::string readmeItem(std::string_view marker) {
  std::ifstream file(BB_SOURCE_DIR "/README.md");
  const std::string readme((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
  const auto start = readme.find(marker);
  if (start == std::string::npos) return {};
  std::string item;
  for (const char c : readme.substr(start, readme.find("\n- ", start) - start)) {
    if (c != '\n') {
      item += c;
    } else if (!item.ends_with(' ')) {
      item += ' ';
    }
  }
  while (item.find("  ") != std::string::npos) item.erase(item.find("  "), 1);
  return item;
}

// The texts between backquotes in `text`.
std::vector<std::string> backquoted(std::string_view text) {
  std::vector<std::string> out;
  for (auto open = text.find('`'); open != std::string_view::npos; open = text.find('`')) {
    const auto close = text.find('`', open + 1);
    if (close == std::string_view::npos) break;
    out.emplace_back(text.substr(open + 1, close - open - 1));
    text.remove_prefix(close + 1);
  }
  return out;
}

// The README's list of the browsers' folders on Linux ("Chrome `google-chrome`, ...", then the
// sentence naming those without a Linux build) is the layout's, browser by browser.
TEST(Platform, TheReadmeListsEachBrowsersLinuxFolder) {
  const std::string item = readmeItem("**Browsers' folders.**");
  ASSERT_FALSE(item.empty()) << "README.md has no \"Browsers' folders\" item";
  const auto listStart = item.find("there: ");
  ASSERT_NE(listStart, std::string::npos) << item;
  const auto listEnd = item.find(". ", listStart);
  ASSERT_NE(listEnd, std::string::npos) << item;
  std::map<std::string, std::string> listed;  // name -> folder
  const std::string list = item.substr(listStart + 7, listEnd - listStart - 7) + ", ";
  for (std::size_t at = 0; at < list.size();) {
    const auto next = list.find(", ", at);
    const std::string pair = list.substr(at, next - at);
    const auto tick = pair.find(" `");
    ASSERT_TRUE(tick != std::string::npos && pair.ends_with('`')) << pair;
    listed[pair.substr(0, tick)] = pair.substr(tick + 2, pair.size() - tick - 3);
    at = next + 2;
  }
  const std::string without = item.substr(listEnd + 2, item.find("no Linux build") - listEnd - 2);

  const Platform& desktop = Platform::of(PlatformLayout::linuxDesktop);
  std::size_t withFolder = 0;
  for (const BrowserKind& kind : BrowserCatalog::all()) {
    SCOPED_TRACE(kind.name);
    const auto folder = desktop.dataFolder(kind, "/base");
    if (folder) {
      ++withFolder;
      ASSERT_TRUE(listed.contains(kind.name)) << "README.md does not list it";
      EXPECT_EQ(*folder, fs::path("/base") / listed[kind.name] / "");
    } else {
      EXPECT_FALSE(listed.contains(kind.name));
      EXPECT_NE(without.find(kind.name), std::string::npos)
          << "README.md does not name it among those without a Linux build: " << without;
    }
  }
  EXPECT_EQ(listed.size(), withFolder);
}

// The README's sandboxed installs (Flathub app ids, then each Snap as `~/snap/<name>`) are the
// ones the layout knows, and each is its browser's sandbox.
TEST(Platform, TheReadmeListsEachSandboxTheLayoutKnows) {
  const std::string item = readmeItem("**Found per install.**");
  ASSERT_FALSE(item.empty()) << "README.md has no \"Found per install\" item";
  const auto flatpaks = item.find("/flatpak/app`: ");
  ASSERT_NE(flatpaks, std::string::npos) << item;
  const auto listStart = flatpaks + std::string_view("/flatpak/app`").size();
  const std::string flatpakList = item.substr(listStart, item.find(')', listStart) - listStart);
  std::set<std::string> listed[2];  // Flatpak ids, Snap names
  for (const auto& text : backquoted(flatpakList)) {
    if (!text.starts_with('/')) listed[0].insert(text);
  }
  for (const auto& text : backquoted(item)) {
    if (text.starts_with("~/snap/") && text.find('/', 7) == std::string::npos) {
      listed[1].insert(text.substr(7));
    }
  }
  const Platform& desktop = Platform::of(PlatformLayout::linuxDesktop);
  std::set<std::string> known[2];
  for (const auto& sandbox : platform::linuxSandboxNames()) {
    SCOPED_TRACE(std::string(sandbox.name));
    known[sandbox.kind == BrowserInstall::Kind::flatpak ? 0 : 1].insert(std::string(sandbox.name));
    const auto bundleID = desktop.browserOfSandbox(sandboxKindOf(sandbox.kind), sandbox.name);
    ASSERT_TRUE(bundleID.has_value());
    const BrowserKind* browser = BrowserCatalog::browser(*bundleID);
    ASSERT_NE(browser, nullptr);
    EXPECT_EQ(browser->id(), sandbox.browser);
  }
  EXPECT_EQ(listed[0], known[0]) << "the Flathub ids in README.md";
  EXPECT_EQ(listed[1], known[1]) << "the Snaps in README.md";
  EXPECT_FALSE(known[0].empty());
}

TEST(Platform, OnlyTheLinuxLayoutReadsExtensionRecords) {
  EXPECT_EQ(Platform::of(PlatformLayout::linuxDesktop).extensionRecordFiles(),
            (std::vector<std::string>{"Preferences", "Secure Preferences"}));
  EXPECT_TRUE(Platform::of(PlatformLayout::macos).extensionRecordFiles().empty());
}

TEST(Platform, SelectingALayoutChangesWhatTheHelperRecognises) {
  {
    testing::ScopedLayout layout(PlatformLayout::macos);
    EXPECT_EQ(Platform::current().layout(), PlatformLayout::macos);
  }
  testing::ScopedLayout layout(PlatformLayout::linuxDesktop);
  EXPECT_EQ(Platform::current().layout(), PlatformLayout::linuxDesktop);
  // This test program is no browser, nor is anything above it.
  EXPECT_EQ(ParentProcess::browserBundleID(::getpid()), std::nullopt);
}

}  // namespace
}  // namespace browser_bridge
