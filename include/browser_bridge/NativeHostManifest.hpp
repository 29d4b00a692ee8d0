#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "browser_bridge/BrowserCatalog.hpp"
#include "browser_bridge/Bytes.hpp"
#include "browser_bridge/FileManager.hpp"
#include "browser_bridge/Platform.hpp"

namespace browser_bridge {

// The native-messaging host manifest that lets a Chromium-family browser start the helper
// program, and its installer.
namespace NativeHostManifest {

inline constexpr std::string_view hostName = "ai.omrik.velto";
inline constexpr std::string_view fileName = "ai.omrik.velto.json";
// Folder inside a browser's data folder that holds host manifests.
inline constexpr std::string_view hostsFolder = "NativeMessagingHosts";

// The extensions allowed to use the host, in this order: Chrome Web Store, Microsoft Edge
// add-ons, and the third identifier: the catalog's list itself.
using BrowserCatalog::extensionIDs;

// Whether `text` has the form of a Chromium extension identifier: exactly 32 letters a to p.
bool isExtensionID(std::string_view text);

// "chrome-extension://<id>/" for each of extensionIDs, same order, then for each of
// `extraExtensionIDs` (extension developers' own builds), in their order.
std::vector<std::string> allowedOrigins(std::span<const std::string> extraExtensionIDs = {});

// The manifest's exact bytes for the helper at `helperPath`: pretty-printed JSON with sorted
// keys, two-space indentation, " : " after keys, "/" unescaped, and one final line feed; its
// "allowed_origins" are allowedOrigins(extraExtensionIDs). Gives a single line feed when the
// manifest cannot be serialised (a helper path that is not UTF-8).
Bytes data(std::string_view helperPath, std::span<const std::string> extraExtensionIDs = {});

// What happened to one browser's manifest: written or unchanged by install(), removed or absent
// (nothing of ours was there) by uninstall(), or failed.
struct Outcome {
  enum class Kind { failed, written, unchanged, removed, absent };

  Kind kind = Kind::unchanged;
  std::string message;  // for `failed`: the file system's description of the error; else empty

  static Outcome failed(std::string message) { return {Kind::failed, std::move(message)}; }
  static Outcome written() { return {Kind::written, {}}; }
  static Outcome unchanged() { return {Kind::unchanged, {}}; }
  static Outcome removed() { return {Kind::removed, {}}; }
  static Outcome absent() { return {Kind::absent, {}}; }

  // "failed", "written", "unchanged", "removed" or "absent".
  std::string_view name() const;

  bool operator==(const Outcome&) const = default;
};

// One row of the installer's report.
struct InstallResult {
  BrowserKind browser;
  std::filesystem::path url;  // the manifest file's full location, also for `failed`
  Outcome outcome;

  bool operator==(const InstallResult&) const = default;
};

// Writes the manifest for the helper at `helperPath` into the "NativeMessagingHosts" folder of
// every browser of `browsers` whose data folder exists under `applicationSupport` as a directory
// (the folder that the platform layout in force gives, Platform::dataFolder).
// Gives one row per such browser, in the order of `browsers`; other browsers get no row and
// nothing is created for them. A file that already holds exactly the manifest bytes is left
// alone (`unchanged`); otherwise the folder is created as needed and the file replaced atomically
// (`written`), or the row says why that failed (`failed`, the previous file left intact). Every
// file-system call goes through `fileManager`. Never throws (beyond std::bad_alloc). Blocking;
// reentrant.
//
// `extraExtensionIDs` are allowed after the three published extensions; without them the bytes
// are exactly those of the published three.
//
// A helper path that cannot be serialised, or an extra identifier that is not isExtensionID(),
// gives `failed` rows and writes nothing, rather than replacing good manifests with an unusable
// or unintended one.
//
// Sandboxed installs: everything below the sandbox's own folder (BrowserInstall::trustedRoot)
// is read and written through the file manager's *Below calls, so a link the sandbox planted
// there fails that row with a reason naming the link and is neither followed nor removed. A
// native install's row fails when `helperPath` lies inside a sandbox's folder
// (Platform::isInsideSandboxFolder): a browser outside a sandbox must never start a program that
// the sandbox can change.
//
// Every install visited is first cleared of the temporary files that an interrupted write of
// ours left in the folders written to (FileManager::removeLeftovers, those older than
// FileManager::leftoverGrace); in a sandbox's folders through the *Below walk. That clearing
// changes no row: what it cannot remove, doctor shows.
std::vector<InstallResult> install(std::string_view helperPath,
                                   const std::filesystem::path& applicationSupport,
                                   std::span<const BrowserKind> browsers, FileManager& fileManager,
                                   std::span<const std::string> extraExtensionIDs = {});

// A browser install that install() passes over although the browser is on this desktop: it has
// never been started, so its data folder does not exist yet, and the installer never makes one
// (a browser makes its folder on its first start, with the permissions and contents it wants).
struct SkippedInstall {
  BrowserKind browser;
  BrowserInstall install;
  std::string reason;  // a sentence for people, naming the program or sandbox and the folder

  bool operator==(const SkippedInstall&) const = default;
};

// The installs of `browsers` under `applicationSupport` that install() would skip, in its order:
// native installs whose program is installed (Platform::nativeProgram) and sandboxed installs
// found (Platform::installs), each without a data folder. Reads the disk; changes nothing.
std::vector<SkippedInstall> skippedInstalls(const std::filesystem::path& applicationSupport,
                                            std::span<const BrowserKind> browsers,
                                            const FileManager& fileManager);

// Undoes install(): removes the manifest file (named `fileName`) from the "NativeMessagingHosts"
// folder of every install of `browsers` under `applicationSupport` where install() would write
// it, native and sandboxed, and for sandboxed installs the helper copy and then its "velto"
// folder when that is left empty. Gives one row per install whose data folder exists or where
// something of ours was found, in install()'s order: `removed` when anything was removed,
// `absent` when nothing of ours was there, or `failed` with the reason (the first removal that
// failed; the row's later files are left).
//
// Only what is ours goes: the manifest by its name (in a native folder also a link of that name,
// never what it points to); the copy only while it is a regular file named VeltoBridge in the
// sandbox's "velto" folder, which is where the installer places it (its bytes are not compared:
// an older helper's copy goes too); the folder only when empty. In a sandbox's folders nothing
// is followed (FileManager::removeBelow): a link met anywhere on the way, or in place of a file,
// fails the row with a message that names it and is left where it is. Anything else in the way
// (a folder where the manifest or the copy should be) fails the row and stays. Never throws
// (beyond std::bad_alloc). Blocking; reentrant.
//
// The temporary files that an interrupted install left there (older than
// FileManager::leftoverGrace) go first, as install() clears them; they count as removed.
std::vector<InstallResult> uninstall(const std::filesystem::path& applicationSupport,
                                     std::span<const BrowserKind> browsers,
                                     FileManager& fileManager);

}  // namespace NativeHostManifest

}  // namespace browser_bridge
