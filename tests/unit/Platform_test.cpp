#include "browser_bridge/Platform.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "browser_bridge/ParentProcess.hpp"
#include "support/Layout.hpp"

namespace browser_bridge {
namespace {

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
  // The Mac layout knows browsers by their application bundles only.
  EXPECT_EQ(Platform::of(PlatformLayout::macos).browserForExecutable("/usr/lib/chromium/chromium"),
            std::nullopt);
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
