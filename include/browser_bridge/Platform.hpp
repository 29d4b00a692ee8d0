#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser_bridge/BrowserCatalog.hpp"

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
// Snap sandbox.
struct BrowserInstall {
  enum class Kind { native, flatpak, snap };

  Kind kind = Kind::native;
  std::string sandbox;               // the Flatpak app id or the Snap name; empty for native
  std::filesystem::path dataFolder;  // the browser's user-data folder, ending in "/"

  // "native", "flatpak" or "snap".
  std::string_view kindName() const;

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
};

}  // namespace browser_bridge
