// The linux layout: the Linux desktop's own folders. Each browser keeps its user data in a folder
// of its own under $XDG_CONFIG_HOME (else ~/.config) and reads user-level host manifests from
// NativeMessagingHosts there; a browser is known by the executable it runs; the socket lives in
// the user's private runtime folder.

#include <fnmatch.h>

#include <array>
#include <string_view>

#include "platform/Layouts.hpp"
#include "platform/System.hpp"

namespace browser_bridge::platform {
namespace {

// What the Linux builds of a catalog browser look like. Folder names follow each browser's
// channel naming (the launcher's CHROME_VERSION_EXTRA for Google's channels); executables are
// where the vendors' packages put the browser binary (/usr/bin holds only wrapper scripts that
// exec it). Catalog entries without a Linux build (Edge Canary, Arc) have no row.
struct LinuxBrowser {
  std::string_view id;      // the catalog entry's id (its Mac folder)
  std::string_view folder;  // the user-data folder under the config home
  // Executable paths as fnmatch(3) patterns, "*" matching "/" too; empty ones are unused.
  std::array<std::string_view, 4> executables;
};

constexpr std::array<LinuxBrowser, 12> kBrowsers = {{
    {"Google/Chrome", "google-chrome", {"/opt/google/chrome/chrome"}},
    {"Google/Chrome Beta", "google-chrome-beta", {"/opt/google/chrome-beta/chrome"}},
    {"Google/Chrome Dev", "google-chrome-unstable", {"/opt/google/chrome-unstable/chrome"}},
    {"Google/Chrome Canary", "google-chrome-canary", {"/opt/google/chrome-canary/chrome"}},
    // Chrome for Testing is unpacked wherever its user likes; its folder names the platform.
    {"Google/Chrome for Testing", "google-chrome-for-testing", {"*/chrome-linux64/chrome"}},
    {"Chromium",
     "chromium",
     {"/usr/lib/chromium/chromium",                    // Debian, Arch
      "/usr/lib/chromium-browser/chromium-browser",    // Ubuntu's former deb
      "/usr/lib64/chromium-browser/chromium-browser",  // Fedora, openSUSE
      "/snap/chromium/*/usr/lib/chromium-browser/chrome"}},
    {"Microsoft Edge", "microsoft-edge", {"/opt/microsoft/msedge/msedge"}},
    {"Microsoft Edge Beta", "microsoft-edge-beta", {"/opt/microsoft/msedge-beta/msedge"}},
    {"Microsoft Edge Dev", "microsoft-edge-dev", {"/opt/microsoft/msedge-dev/msedge"}},
    {"BraveSoftware/Brave-Browser", "BraveSoftware/Brave-Browser", {"/opt/brave.com/brave/brave"}},
    {"Vivaldi", "vivaldi", {"/opt/vivaldi/vivaldi-bin"}},
    {"com.operasoftware.Opera",
     "opera",
     {"/usr/lib/*-linux-gnu/opera/opera", "/usr/lib64/opera/opera"}},
}};

const LinuxBrowser* linuxBrowser(const BrowserKind& browser) {
  for (const auto& entry : kBrowsers) {
    if (entry.id == browser.id()) return &entry;
  }
  return nullptr;
}

class LinuxLayout final : public Platform {
 public:
  PlatformLayout layout() const override { return PlatformLayout::linuxDesktop; }

  std::filesystem::path defaultSocketPath() const override {
    if (auto runtime = privateRuntimeDirectory()) return *runtime / "velto" / "browser.sock";
    return configHome() / "Velto" / "browser.sock";
  }

  std::optional<std::filesystem::path> dataFolder(
      const BrowserKind& browser, const std::filesystem::path& base) const override {
    const auto* entry = linuxBrowser(browser);
    if (entry == nullptr) return std::nullopt;
    return base / entry->folder / "";
  }

  std::optional<std::string> browserForExecutable(
      const std::filesystem::path& executable) const override {
    for (const auto& entry : kBrowsers) {
      for (const std::string_view pattern : entry.executables) {
        if (pattern.empty() ||
            ::fnmatch(std::string(pattern).c_str(), executable.c_str(), 0) != 0) {
          continue;
        }
        for (const BrowserKind& kind : BrowserCatalog::all()) {
          if (kind.id() == entry.id) return kind.bundleIDs.front();
        }
      }
    }
    return std::nullopt;
  }
};

}  // namespace

const Platform& linuxLayout() {
  static const LinuxLayout layout;
  return layout;
}

}  // namespace browser_bridge::platform
