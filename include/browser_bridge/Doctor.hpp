#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "browser_bridge/BrowserCatalog.hpp"
#include "browser_bridge/FileManager.hpp"
#include "browser_bridge/Platform.hpp"

namespace browser_bridge {

// What stands between each browser install and a working bridge, found without changing
// anything: is its host manifest there and right, and can it start the helper the manifest
// names. One row per install: native installs whose data folder exists or whose program is
// installed (Platform::nativeProgram), and every sandboxed install found. A browser that never
// ran has no data folder yet; its row says to start it once.
struct DoctorRow {
  // broken: the host's own manifest, naming a program that no longer exists (say, removed with
  // its package) other than the helper expected.
  enum class Manifest { ok, missing, different, broken };
  enum class Helper { ok, missing, notExecutable };

  BrowserKind browser;
  BrowserInstall install;
  std::filesystem::path manifestPath;  // where the browser looks for the manifest
  Manifest manifest = Manifest::missing;
  std::filesystem::path helperPath;  // the helper the manifest must name (a copy when sandboxed)
  Helper helper = Helper::missing;
  // Sandboxed with a helper copy: whether the copy holds the installed helper's bytes.
  std::optional<bool> helperCurrent;
  // Sandboxed: whether the application is reachable inside the sandbox right now (the socket it
  // puts in the sandbox's runtime folder while it listens); nothing for native installs.
  std::optional<bool> socketReachable;
  // Temporary files that an interrupted write of ours left in this install's folders (older than
  // FileManager::leftoverGrace), in a sandbox found without following a link. The installer and
  // uninstall-manifests remove them.
  std::vector<std::filesystem::path> leftovers;
  // What makes the row ready (a command or a step), or nothing when it is ready and nothing is
  // stale. A ready row whose helper copy differs from the installed helper, or with leftovers,
  // gets one too.
  std::optional<std::string> fix;

  // The browser can start the helper: manifest and helper both ok.
  bool ready() const { return manifest == Manifest::ok && helper == Helper::ok; }

  static std::string_view name(Manifest manifest);  // "ok", "missing", "different", "broken"
  static std::string_view name(Helper helper);      // "ok", "missing", "not executable"
};

namespace Doctor {

// The rows for every catalog browser under `applicationSupport` (the base of Platform::dataFolder)
// with the layout in force, in catalog order and, per browser, native first. A manifest is ok
// when it is the host's manifest ("name" and "type" as written), names `helper` (or, sandboxed,
// the copy) and allows the three published extensions and each of `extraExtensionIDs`; anything
// else there is `different`, or `broken` when it is the host's manifest and the program it names
// is gone. `socketPath` is the application's socket; the sockets it puts into sandboxes are
// checked beside it. Reads the disk; changes nothing.
std::vector<DoctorRow> check(const std::filesystem::path& helper,
                             const std::filesystem::path& applicationSupport,
                             const std::filesystem::path& socketPath,
                             std::span<const std::string> extraExtensionIDs = {},
                             const FileManager& fileManager = FileManager::defaultManager());

// Whether an application accepts connections at `socketPath` right now: a socket is there and
// the system lists a listening socket bound at that path (on Linux /proc/net/unix), so the
// application sees no connection. Only where that list cannot be read is a connection opened
// and closed at once instead.
bool isListening(const std::filesystem::path& socketPath);

}  // namespace Doctor

}  // namespace browser_bridge
