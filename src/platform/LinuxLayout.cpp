// The linux layout: the Linux desktop's own folders. Each browser keeps its user data in a folder
// of its own under $XDG_CONFIG_HOME (else ~/.config) and reads user-level host manifests from
// NativeMessagingHosts there; a browser is known by the executable it runs; the socket lives in
// the user's private runtime folder.
//
// Sandboxed browsers. A Flatpak browser keeps its data under ~/.var/app/<app id>/config/<folder>/
// and sees ~/.var/app/<app id>/ and $XDG_RUNTIME_DIR/app/<app id>/ at the same paths as the host;
// FLATPAK_ID names the app inside. A Snap browser keeps its data under
// ~/snap/<name>/common/<folder>/; inside, $XDG_RUNTIME_DIR is /run/user/<uid>/snap.<name> and
// SNAP_NAME names it (Snap support is experimental: it is not confirmed end to end).

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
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
  // Flathub app ids of the browser (empty ones unused), and its Snap name (empty: none).
  std::array<std::string_view, 2> flatpaks = {};
  std::string_view snap = {};
};

constexpr std::array<LinuxBrowser, 12> kBrowsers = {{
    {"Google/Chrome", "google-chrome", {"/opt/google/chrome/chrome"}, {"com.google.Chrome"}},
    {"Google/Chrome Beta", "google-chrome-beta", {"/opt/google/chrome-beta/chrome"}},
    {"Google/Chrome Dev",
     "google-chrome-unstable",
     {"/opt/google/chrome-unstable/chrome"},
     {"com.google.ChromeDev"}},
    {"Google/Chrome Canary", "google-chrome-canary", {"/opt/google/chrome-canary/chrome"}},
    // Chrome for Testing is unpacked wherever its user likes; its folder names the platform.
    {"Google/Chrome for Testing", "google-chrome-for-testing", {"*/chrome-linux64/chrome"}},
    {"Chromium",
     "chromium",
     {"/usr/lib/chromium/chromium",                    // Debian, Arch
      "/usr/lib/chromium-browser/chromium-browser",    // Ubuntu's former deb
      "/usr/lib64/chromium-browser/chromium-browser",  // Fedora, openSUSE
      "/snap/chromium/*/usr/lib/chromium-browser/chrome"},
     {"org.chromium.Chromium"},
     "chromium"},
    {"Microsoft Edge", "microsoft-edge", {"/opt/microsoft/msedge/msedge"}, {"com.microsoft.Edge"}},
    {"Microsoft Edge Beta", "microsoft-edge-beta", {"/opt/microsoft/msedge-beta/msedge"}},
    {"Microsoft Edge Dev",
     "microsoft-edge-dev",
     {"/opt/microsoft/msedge-dev/msedge"},
     {"com.microsoft.EdgeDev"}},
    {"BraveSoftware/Brave-Browser",
     "BraveSoftware/Brave-Browser",
     {"/opt/brave.com/brave/brave"},
     {"com.brave.Browser"}},
    {"Vivaldi", "vivaldi", {"/opt/vivaldi/vivaldi-bin"}, {"com.vivaldi.Vivaldi"}},
    {"com.operasoftware.Opera",
     "opera",
     {"/usr/lib/*-linux-gnu/opera/opera", "/usr/lib64/opera/opera"},
     {"com.opera.Opera"}},
}};

bool isDirectory(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Whether `name` can be a Flatpak app id or a Snap name, and so a single path component:
// letters, digits, ".", "_" and "-", not starting with "." or "-".
bool isSandboxName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '.' || name.front() == '-') {
    return false;
  }
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A variable's value when it is set and a sandbox name.
std::optional<std::string> sandboxVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !isSandboxName(value)) return std::nullopt;
  return std::string(value);
}

// The user's runtime folder as the host knows it: $XDG_RUNTIME_DIR when absolute, else the
// systemd default /run/user/<uid>.
std::filesystem::path runtimeRoot() {
  if (const char* value = std::getenv("XDG_RUNTIME_DIR"); value != nullptr && value[0] == '/') {
    return value;
  }
  return "/run/user/" + std::to_string(::geteuid());
}

std::filesystem::path userDataHome() {
  if (const char* value = std::getenv("XDG_DATA_HOME"); value != nullptr && value[0] == '/') {
    return value;
  }
  return homeDirectory() / ".local" / "share";
}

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
    // Inside a sandbox, the path at which the application makes its socket reachable.
    if (const auto app = sandboxVariable("FLATPAK_ID")) {
      return runtimeRoot() / "app" / *app / "velto" / "browser.sock";
    }
    if (const auto snap = sandboxVariable("SNAP_NAME")) {
      std::filesystem::path runtime = runtimeRoot();
      if (runtime.filename() != "snap." + *snap) runtime /= "snap." + *snap;
      return runtime / "velto" / "browser.sock";
    }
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
        return bundleID(entry);
      }
    }
    return std::nullopt;
  }

  std::vector<BrowserInstall> installs(const BrowserKind& browser,
                                       const std::filesystem::path& base) const override {
    const auto* entry = linuxBrowser(browser);
    if (entry == nullptr) return {};
    std::vector<BrowserInstall> found;
    found.push_back({BrowserInstall::Kind::native, {}, base / entry->folder / "", {}, {}});
    const auto home = homeDirectory();
    const auto runtime = privateRuntimeDirectory();
    for (const std::string_view id : entry->flatpaks) {
      if (id.empty()) continue;
      const auto appFolder = home / ".var" / "app" / id;
      const bool installed = isDirectory(appFolder) ||
                             isDirectory(userDataHome() / "flatpak" / "app" / id) ||
                             isDirectory(std::filesystem::path("/var/lib/flatpak/app") / id);
      if (!installed) continue;
      found.push_back({BrowserInstall::Kind::flatpak, std::string(id),
                       appFolder / "config" / entry->folder / "", appFolder,
                       runtime ? *runtime / "app" / id : std::filesystem::path()});
    }
    if (!entry->snap.empty()) {
      const auto appFolder = home / "snap" / entry->snap / "common";
      if (isDirectory(home / "snap" / entry->snap) ||
          isDirectory(std::filesystem::path("/snap") / entry->snap)) {
        found.push_back(
            {BrowserInstall::Kind::snap, std::string(entry->snap), appFolder / entry->folder / "",
             appFolder,
             runtime ? *runtime / ("snap." + std::string(entry->snap)) : std::filesystem::path()});
      }
    }
    return found;
  }

  std::optional<std::string> sandboxedBrowser() const override {
    // A Flatpak app id decides alone; only outside Flatpak does the Snap name count.
    if (const auto app = sandboxVariable("FLATPAK_ID")) {
      for (const auto& entry : kBrowsers) {
        for (const std::string_view id : entry.flatpaks) {
          if (!id.empty() && id == *app) return bundleID(entry);
        }
      }
      return std::nullopt;
    }
    if (const auto snap = sandboxVariable("SNAP_NAME")) {
      for (const auto& entry : kBrowsers) {
        if (!entry.snap.empty() && entry.snap == *snap) return bundleID(entry);
      }
    }
    return std::nullopt;
  }

 private:
  static std::optional<std::string> bundleID(const LinuxBrowser& entry) {
    for (const BrowserKind& kind : BrowserCatalog::all()) {
      if (kind.id() == entry.id) return kind.bundleIDs.front();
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
