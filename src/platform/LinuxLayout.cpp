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
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <span>
#include <string_view>
#include <utility>

#include "platform/CatalogEntries.hpp"
#include "platform/Layouts.hpp"
#include "platform/System.hpp"

namespace browser_bridge::platform {
namespace {

// What the Linux builds of a catalog browser look like. Folder names follow each browser's
// channel naming (the launcher's CHROME_VERSION_EXTRA for Google's channels); executables are
// where the vendors' packages put the browser binary (/usr/bin holds only wrapper scripts that
// exec it). A catalog entry without a Linux build has no row and is named in kWithoutLinuxBuild.
struct LinuxBrowser {
  std::string_view id;      // the catalog entry's id (its Mac folder, CatalogEntries.hpp)
  std::string_view folder;  // the user-data folder under the config home
  // Executable paths as fnmatch(3) patterns, "*" matching "/" too; empty ones are unused.
  std::array<std::string_view, 4> executables;
  // The commands that the vendors' packages put in PATH (empty ones unused). Ubuntu's
  // chromium-browser is left out: there it only starts the Snap.
  std::array<std::string_view, 2> launchers;
  // Flathub app ids of the browser (empty ones unused), and its Snap name (empty: none).
  std::array<std::string_view, 2> flatpaks = {};
  std::string_view snap = {};
};

// In the catalog's order; the first row whose executable matches names the browser.
constexpr auto kBrowsers = std::to_array<LinuxBrowser>({
    {"Google/Chrome",
     "google-chrome",
     {"/opt/google/chrome/chrome"},
     {"google-chrome", "google-chrome-stable"},
     {"com.google.Chrome"}},
    {"Google/Chrome Beta",
     "google-chrome-beta",
     {"/opt/google/chrome-beta/chrome"},
     {"google-chrome-beta"}},
    {"Google/Chrome Dev",
     "google-chrome-unstable",
     {"/opt/google/chrome-unstable/chrome"},
     {"google-chrome-unstable"},
     {"com.google.ChromeDev"}},
    {"Google/Chrome Canary",
     "google-chrome-canary",
     {"/opt/google/chrome-canary/chrome"},
     {"google-chrome-canary"}},
    // Chrome for Testing is unpacked wherever its user likes; its folder names the platform.
    {"Google/Chrome for Testing", "google-chrome-for-testing", {"*/chrome-linux64/chrome"}, {}},
    {"Chromium",
     "chromium",
     {"/usr/lib/chromium/chromium",                    // Debian, Arch
      "/usr/lib/chromium-browser/chromium-browser",    // Ubuntu's former deb
      "/usr/lib64/chromium-browser/chromium-browser",  // Fedora, openSUSE
      "/snap/chromium/*/usr/lib/chromium-browser/chrome"},
     {"chromium"},
     {"org.chromium.Chromium"},
     "chromium"},
    {"Microsoft Edge",
     "microsoft-edge",
     {"/opt/microsoft/msedge/msedge"},
     {"microsoft-edge", "microsoft-edge-stable"},
     {"com.microsoft.Edge"}},
    {"Microsoft Edge Beta",
     "microsoft-edge-beta",
     {"/opt/microsoft/msedge-beta/msedge"},
     {"microsoft-edge-beta"}},
    {"Microsoft Edge Dev",
     "microsoft-edge-dev",
     {"/opt/microsoft/msedge-dev/msedge"},
     {"microsoft-edge-dev"},
     {"com.microsoft.EdgeDev"}},
    {"BraveSoftware/Brave-Browser",
     "BraveSoftware/Brave-Browser",
     {"/opt/brave.com/brave/brave"},
     {"brave-browser", "brave-browser-stable"},
     {"com.brave.Browser"}},
    {"Vivaldi",
     "vivaldi",
     {"/opt/vivaldi/vivaldi-bin"},
     {"vivaldi", "vivaldi-stable"},
     {"com.vivaldi.Vivaldi"}},
    {"com.operasoftware.Opera",
     "opera",
     {"/usr/lib/*-linux-gnu/opera/opera", "/usr/lib64/opera/opera"},
     {"opera"},
     {"com.opera.Opera"}},
});

// Catalog entries, by id, that have no Linux build and so no row.
constexpr auto kWithoutLinuxBuild = std::to_array<std::string_view>({
    "Microsoft Edge Canary",
    "Arc/User Data",
});

constexpr std::size_t rowsFor(std::string_view id) {
  return static_cast<std::size_t>(
      std::ranges::count(kBrowsers, id, [](const LinuxBrowser& row) { return row.id; }));
}

constexpr std::size_t catalogIndex(std::string_view id) {
  return static_cast<std::size_t>(std::ranges::find(catalogEntries, id, &CatalogEntry::folder) -
                                  catalogEntries.begin());
}

constexpr bool hasNoLinuxBuild(std::string_view id) {
  return std::ranges::find(kWithoutLinuxBuild, id) != kWithoutLinuxBuild.end();
}

// Whether the row `id` at `index` of kBrowsers comes before the row above it in the catalog's
// order (a row that names no catalog entry has no place there).
constexpr bool comesBefore(std::string_view id, std::size_t index) {
  if (index == 0 || !isCatalogFolder(id) || !isCatalogFolder(kBrowsers[index - 1].id)) return false;
  return catalogIndex(id) < catalogIndex(kBrowsers[index - 1].id);
}

// An id as a template argument: a check made in a template of it names the id when it fails, as
// the compiler shows the arguments of the template it was instantiating.
template <std::size_t N>
struct NamedId {
  char text[N + 1] = {};
  constexpr explicit NamedId(std::string_view id) { std::ranges::copy(id, text); }
  constexpr std::string_view id() const { return {text, N}; }
};

// The row of kBrowsers at `index`, named by its id.
template <auto row, std::size_t index>
struct LinuxRow {
  static_assert(isCatalogFolder(row.id()),
                "this row of kBrowsers names no catalog entry: its id must be an entry's id (its "
                "Mac folder, CatalogEntries.hpp)");
  static_assert(!comesBefore(row.id(), index),
                "this row of kBrowsers is out of the catalog's order: it comes before the row "
                "above it there");
};

// An id of kWithoutLinuxBuild.
template <auto entry, std::size_t>
struct WithoutLinuxBuild {
  static_assert(isCatalogFolder(entry.id()),
                "this id in kWithoutLinuxBuild names no catalog entry (CatalogEntries.hpp)");
};

// A catalog entry, named by its id: one row in kBrowsers, or none and a place in
// kWithoutLinuxBuild.
template <auto entry, std::size_t>
struct CatalogEntryOnLinux {
  static_assert(rowsFor(entry.id()) > 0 || hasNoLinuxBuild(entry.id()),
                "this catalog entry has no row in kBrowsers: add its row, or its id to "
                "kWithoutLinuxBuild when it has no Linux build");
  static_assert(rowsFor(entry.id()) <= 1, "this catalog entry has more than one row in kBrowsers");
  static_assert(rowsFor(entry.id()) == 0 || !hasNoLinuxBuild(entry.id()),
                "this catalog entry has a row in kBrowsers and its id in kWithoutLinuxBuild: keep "
                "one of them");
};

// Makes `Check` of each item of `table`, named by the id that `idOf` gives it, and its index.
template <template <auto, std::size_t> class Check, const auto& table, auto idOf>
constexpr bool checkEach() {
  return []<std::size_t... index>(std::index_sequence<index...>) {
    return (
        (sizeof(
             Check<NamedId<std::invoke(idOf, table[index]).size()>(std::invoke(idOf, table[index])),
                   index>) > 0) &&
        ...);
  }(std::make_index_sequence<table.size()>());
}

static_assert(checkEach<LinuxRow, kBrowsers, &LinuxBrowser::id>(),
              "every row of kBrowsers names a catalog entry, in the catalog's order");
static_assert(checkEach<WithoutLinuxBuild, kWithoutLinuxBuild, std::identity{}>(),
              "kWithoutLinuxBuild names catalog entries by their ids");
static_assert(checkEach<CatalogEntryOnLinux, catalogEntries, &CatalogEntry::folder>(),
              "each catalog entry has one row in kBrowsers, or none and its id in "
              "kWithoutLinuxBuild");

// The files of a profile in which a Chromium-family browser records its extensions: an unpacked
// or command-line extension only in Preferences, a store extension in Secure Preferences too.
constexpr std::array<std::string_view, 2> kExtensionRecordFiles = {"Preferences",
                                                                   "Secure Preferences"};

// Whether `path` names an executable regular file (links followed).
bool isExecutableFile(const std::filesystem::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// Whether `path` is part of a Snap: below /snap, or snapd's own program (/snap/bin/<name> links
// to /usr/bin/snap, which starts the snap's confined command).
bool leadsIntoSnap(const std::filesystem::path& path) {
  std::error_code error;
  const auto resolved = std::filesystem::canonical(path, error);
  for (const auto& candidate : {path.lexically_normal(), resolved}) {
    if (candidate.empty()) continue;
    const auto first = std::next(candidate.begin());
    if (candidate.is_absolute() && first != candidate.end() && *first == "snap") return true;
    if (candidate.filename() == "snap") return true;
  }
  return false;
}

// The first existing executable matching one of `patterns`: plain paths are checked as they are,
// patterns with wildcards through glob(3). A pattern that starts with a wildcard (a browser
// unpacked anywhere) cannot be looked for, and one below /snap belongs to a sandboxed install.
std::optional<std::filesystem::path> installedExecutable(
    std::span<const std::string_view> patterns) {
  for (const std::string_view pattern : patterns) {
    if (pattern.empty() || pattern.starts_with("*") || pattern.starts_with("/snap/")) continue;
    const std::string text(pattern);
    if (text.find_first_of("*?[") == std::string::npos) {
      if (isExecutableFile(text)) return std::filesystem::path(text);
      continue;
    }
    glob_t matches{};
    if (::glob(text.c_str(), GLOB_NOSORT, nullptr, &matches) == 0) {
      for (std::size_t i = 0; i < matches.gl_pathc; ++i) {
        const std::filesystem::path match(matches.gl_pathv[i]);
        if (isExecutableFile(match)) {
          ::globfree(&matches);
          return match;
        }
      }
    }
    ::globfree(&matches);
  }
  return std::nullopt;
}

// The first of `names` found as an executable file in a folder of $PATH (the folders in order,
// as a shell looks; empty entries and relative folders are skipped), leaving out launchers that
// lead into a Snap.
std::optional<std::filesystem::path> launcherInPath(std::span<const std::string_view> names) {
  const char* value = std::getenv("PATH");
  if (value == nullptr) return std::nullopt;
  std::string_view path = value;
  while (!path.empty()) {
    const auto colon = path.find(':');
    const std::string_view folder = path.substr(0, colon);
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    if (folder.empty() || folder.front() != '/') continue;
    for (const std::string_view name : names) {
      if (name.empty()) continue;
      const auto candidate = std::filesystem::path(folder) / name;
      if (isExecutableFile(candidate) && !leadsIntoSnap(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

bool isDirectory(const std::filesystem::path& path) {
  struct stat info{};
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

// FLATPAK_ID, counted only inside a Flatpak sandbox: anyone can set the variable, but only
// flatpak places /.flatpak-info at the root of the sandbox it makes.
std::optional<std::string> flatpakID() {
  auto app = sandboxVariable("FLATPAK_ID");
  if (!app) return std::nullopt;
  struct stat info{};
  if (::lstat("/.flatpak-info", &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return app;
}

// SNAP_NAME, counted only inside that snap's confinement: snapd starts every command of a snap
// under the AppArmor profile "snap.<name>.<command>", which the process cannot shed or choose.
std::optional<std::string> snapName() {
  auto snap = sandboxVariable("SNAP_NAME");
  if (!snap) return std::nullopt;
  const auto label = appArmorLabel(::getpid());
  if (!label || !label->starts_with("snap." + *snap + ".")) return std::nullopt;
  return snap;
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
    if (const auto app = flatpakID()) {
      return runtimeRoot() / "app" / *app / "velto" / "browser.sock";
    }
    if (const auto snap = snapName()) {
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

  std::optional<std::filesystem::path> nativeProgram(const BrowserKind& browser) const override {
    const auto* entry = linuxBrowser(browser);
    if (entry == nullptr) return std::nullopt;
    if (auto program = installedExecutable(entry->executables)) return program;
    return launcherInPath(entry->launchers);
  }

  std::vector<std::string> extensionRecordFiles() const override {
    return {kExtensionRecordFiles.begin(), kExtensionRecordFiles.end()};
  }

  std::vector<BrowserInstall> installs(const BrowserKind& browser,
                                       const std::filesystem::path& base) const override {
    const auto* entry = linuxBrowser(browser);
    if (entry == nullptr) return {};
    std::vector<BrowserInstall> found;
    found.push_back({BrowserInstall::Kind::none, {}, base / entry->folder / "", {}, {}});
    const auto home = homeDirectory();
    const auto runtime = privateRuntimeDirectory();
    for (const std::string_view id : entry->flatpaks) {
      if (id.empty()) continue;
      const auto appFolder = home / ".var" / "app" / id;
      const bool installed = isDirectory(appFolder) ||
                             isDirectory(userDataHome() / "flatpak" / "app" / id) ||
                             isDirectory(std::filesystem::path("/var/lib/flatpak/app") / id);
      if (!installed) continue;
      found.push_back({InstallKind::flatpak, std::string(id),
                       appFolder / "config" / entry->folder / "", appFolder,
                       runtime ? *runtime / "app" / id : std::filesystem::path()});
    }
    if (!entry->snap.empty()) {
      const auto appFolder = home / "snap" / entry->snap / "common";
      if (isDirectory(home / "snap" / entry->snap) ||
          isDirectory(std::filesystem::path("/snap") / entry->snap)) {
        found.push_back(
            {InstallKind::snap, std::string(entry->snap), appFolder / entry->folder / "", appFolder,
             runtime ? *runtime / ("snap." + std::string(entry->snap)) : std::filesystem::path()});
      }
    }
    return found;
  }

  std::optional<std::string> sandboxedBrowser() const override {
    if (const auto app = flatpakID()) return browserOfSandbox(SandboxKind::flatpak, *app);
    if (const auto snap = snapName()) return browserOfSandbox(SandboxKind::snap, *snap);
    return std::nullopt;
  }

  std::optional<std::string> browserOfSandbox(SandboxKind kind,
                                              std::string_view name) const override {
    if (name.empty()) return std::nullopt;
    for (const auto& entry : kBrowsers) {
      if (kind == SandboxKind::flatpak) {
        for (const std::string_view id : entry.flatpaks) {
          if (id == name) return bundleID(entry);
        }
      } else if (kind == SandboxKind::snap && entry.snap == name) {
        return bundleID(entry);
      }
    }
    return std::nullopt;
  }

  std::vector<std::filesystem::path> sandboxFolders() const override {
    const auto home = homeDirectory();
    std::vector<std::filesystem::path> folders = {home / ".var" / "app", home / "snap"};
    const auto runtime = runtimeRoot();
    folders.push_back(runtime / "app");
    for (const auto& entry : kBrowsers) {
      if (!entry.snap.empty()) folders.push_back(runtime / ("snap." + std::string(entry.snap)));
    }
    return folders;
  }

  std::vector<std::filesystem::path> installFolders() const override {
    const auto home = homeDirectory();
    return {home / ".var" / "app", userDataHome() / "flatpak" / "app", "/var/lib/flatpak/app",
            home / "snap", "/snap"};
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

std::vector<SandboxName> linuxSandboxNames() {
  std::vector<SandboxName> names;
  for (const auto& entry : kBrowsers) {
    for (const std::string_view id : entry.flatpaks) {
      if (!id.empty()) names.push_back({InstallKind::flatpak, id, entry.id});
    }
    if (!entry.snap.empty()) names.push_back({InstallKind::snap, entry.snap, entry.id});
  }
  return names;
}

const Platform& linuxLayout() {
  static const LinuxLayout layout;
  return layout;
}

}  // namespace browser_bridge::platform
