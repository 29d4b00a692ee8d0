#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser_bridge/BrowserCatalog.hpp"
#include "browser_bridge/SandboxKind.hpp"

namespace browser_bridge {

// Which desktop's folders and conventions the bridge follows.
enum class PlatformLayout {
  // The Linux desktop: each browser's own user-data folder under $XDG_CONFIG_HOME (or
  // ~/.config), browsers recognised by their executables, the socket under $XDG_RUNTIME_DIR.
  linuxDesktop,
  // The Mac's folders, stood in for on Linux: browser data folders named as under Application
  // Support, browsers recognised by the application bundle they run from.
  macos,
};

// One place where a browser keeps its data: a native install, or one confined by a Flatpak or
// Snap sandbox. A sandboxed browser sees only a few of the user's folders and none of the host's
// programs, so the helper it starts is a copy inside its own folder, and the application's socket
// reaches it through its runtime folder.
struct BrowserInstall {
  using Kind = InstallKind;

  Kind kind = Kind::none;
  std::string sandbox;               // the Flatpak app id or the Snap name; empty for native
  std::filesystem::path dataFolder;  // the browser's user-data folder, ending in "/"
  // Sandboxed only (else empty): the browser's own folder, which the sandbox sees at the same
  // path (~/.var/app/<id>, ~/snap/<name>/common), and its runtime folder, likewise
  // ($XDG_RUNTIME_DIR/app/<id>, $XDG_RUNTIME_DIR/snap.<name>); the latter stays empty when there
  // is no private runtime folder.
  std::filesystem::path appFolder;
  std::filesystem::path runtimeFolder;

  // Both read the one table of kinds (SandboxKind.hpp).
  bool sandboxed() const { return hasSandboxFolder(sandboxKindOf(kind)); }
  // "native" (Kind::none), "flatpak" or "snap".
  std::string_view kindName() const { return sandboxKindName(sandboxKindOf(kind)); }
  // Sandboxed: the outermost folder of the sandbox's own that the sandbox cannot replace
  // (~/.var/app/<id>, ~/snap/<name>); everything below it is the sandbox's to change, so the
  // bridge acts there only through FileManager's *Below calls. Empty for native installs.
  std::filesystem::path trustedRoot() const;
  // Sandboxed: where the copy of the helper goes, <appFolder>/velto/VeltoBridge.
  std::filesystem::path helperCopy() const;
  // Sandboxed with a runtime folder: where the application's socket is made reachable,
  // <runtimeFolder>/velto/browser.sock.
  std::filesystem::path socketLink() const;

  bool operator==(const BrowserInstall&) const = default;
};

// The platform-dependent facts of the bridge, one implementation per layout. Every function
// reads the environment and the disk afresh on each call and is safe from any thread.
class Platform {
 public:
  virtual ~Platform() = default;

  // The layout in force: the one chosen with select(), else the one named by the environment
  // variable VELTO_PLATFORM_LAYOUT ("linux" or "macos") when the process first asks, else
  // linux. The reference lives for the whole process.
  static const Platform& current();
  // The implementation of `layout`.
  static const Platform& of(PlatformLayout layout);
  // Makes `layout` the one in force for the whole process from now on.
  static void select(PlatformLayout layout);

  // The layout named `name` ("linux", "macos"), or nothing for any other text.
  static std::optional<PlatformLayout> layoutNamed(std::string_view name);
  // "linux" or "macos".
  static std::string_view nameOf(PlatformLayout layout);
  // The layout VELTO_PLATFORM_LAYOUT names: linux when unset or empty, nothing for an unknown
  // name.
  static std::optional<PlatformLayout> layoutFromEnvironment();

  virtual PlatformLayout layout() const = 0;

  // Where the service listens and the helper connects when nobody names another path.
  virtual std::filesystem::path defaultSocketPath() const = 0;

  // The user-data folder (ending in "/") of `browser`'s ordinary install below `base` (the
  // user's Application Support folder, FileManager::applicationSupportDirectory()), or nothing
  // when the browser has no build for this desktop. Nothing is checked on disk.
  virtual std::optional<std::filesystem::path> dataFolder(
      const BrowserKind& browser, const std::filesystem::path& base) const = 0;

  // The bundle identifier of the browser whose program is the executable at `executable`, or
  // nothing when it is not a known browser.
  virtual std::optional<std::string> browserForExecutable(
      const std::filesystem::path& executable) const = 0;

  // Every install of `browser` found on this machine, native first: the native one whenever the
  // browser has a build for this desktop (its data folder below `base`, which may not exist),
  // then each Flatpak and Snap install that is installed or has left its folder in the home.
  // Under macos only the native one.
  virtual std::vector<BrowserInstall> installs(const BrowserKind& browser,
                                               const std::filesystem::path& base) const = 0;

  // The program of `browser`'s native (unsandboxed) install on this machine, found without
  // running it: the first of the browser's known executables that is an executable file (where
  // the vendor's package puts it, e.g. /usr/lib/chromium/chromium), else the first of its usual
  // launchers (chromium, google-chrome, ...) in the folders of $PATH, read afresh. A launcher that
  // leads into a Snap does not count (that install is sandboxed, see installs()). Nothing when
  // neither is found, for a browser without a build for this desktop, and always under macos.
  // A browser that is installed but has never been started has no data folder yet; this is how
  // it can still be named.
  virtual std::optional<std::filesystem::path> nativeProgram(const BrowserKind& browser) const = 0;

  // The files of a profile folder in which the browser records its installed extensions as
  // JSON (extensions.settings.<id>), read by the presence scan besides the profile's Extensions
  // folder: "Preferences" and "Secure Preferences" on the Linux desktop, where an unpacked
  // extension or one loaded from the command line has no Extensions folder. None under macos,
  // where only the Extensions folder counts.
  virtual std::vector<std::string> extensionRecordFiles() const = 0;

  // Inside a sandbox: the bundle identifier of the browser whose sandbox this process runs in
  // (from FLATPAK_ID or SNAP_NAME), else nothing. A sandboxed helper cannot see the browser's
  // process, so this is how it knows its browser. The variables count only inside a sandbox of
  // their kind: FLATPAK_ID when /.flatpak-info exists, SNAP_NAME when the process's AppArmor
  // label is that snap's ("snap.<name>.…").
  virtual std::optional<std::string> sandboxedBrowser() const = 0;

  // The bundle identifier of the catalog browser that the Flatpak app `appID` (kind flatpak) or
  // the Snap `name` (kind snap) is, or nothing when it is none of them. Nothing under macos.
  virtual std::optional<std::string> browserOfSandbox(SandboxKind kind,
                                                      std::string_view name) const = 0;

  // Folders where sandboxes keep what is theirs (~/.var/app, ~/snap, and the sandboxes' runtime
  // folders): a program inside them can be changed by a sandbox, so no browser outside a sandbox
  // may be made to start it. Empty under macos.
  virtual std::vector<std::filesystem::path> sandboxFolders() const = 0;

  // Whether `path` lies inside one of sandboxFolders(), as written or once its links are
  // resolved.
  bool isInsideSandboxFolder(const std::filesystem::path& path) const;

  // Folders whose entries decide which sandboxed installs installs() finds; a change inside one
  // of them may add or remove an install. Empty under macos.
  virtual std::vector<std::filesystem::path> installFolders() const = 0;
};

}  // namespace browser_bridge
