#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "browser_bridge/BrowserCatalog.hpp"
#include "browser_bridge/FileManager.hpp"

namespace browser_bridge {

// A browser in which the product's extension is installed in at least one profile.
struct BrowserPresence {
  BrowserKind browser;
  // The permitted identifiers found (never empty, no repeats), in the order of
  // NativeHostManifest::extensionIDs, then of the extra identifiers the scan was given.
  std::vector<std::string> extensionIDs;

  bool operator==(const BrowserPresence&) const = default;
};

// Finds installed copies of the extension in browser profiles on disk, without any browser
// running.
namespace ExtensionPresence {

// Whether `name` is a profile folder name: "Default", or "Profile " followed by one or more ASCII
// digits and nothing else.
bool isProfileFolderName(std::string_view name);

// The largest profile file (Preferences, Secure Preferences) the scan reads, in any install; a
// larger one is skipped unread. Real ones hold well under a megabyte.
inline constexpr std::size_t maxRecordFileBytes = 16u << 20;

// What the scan reads of one sandboxed install at most, whatever the sandbox planted there (any
// number of entries and profiles, record files that are hard links of one huge file): the first
// maxSandboxedEntries entries of its data folder in listing order (the rest are never read), of
// them the first maxSandboxedProfiles profile folders (the rest are not looked at), and
// maxSandboxedRecordBytes of record files in all, one largest file's worth (a file larger than
// what is left is skipped unread). A hostile install so costs at most 32 profiles, one existence
// check per profile and identifier looked for, 64 file openings and 16 MiB read and streamed
// once, without a document: about a quarter of a second of CPU and 35 MB of memory on the
// project's 2-core machine, at the worst (bench/README.md). A real install, with a few profiles
// of a megabyte or less, stays far within it. Native installs belong to the user, who may keep
// any number of profiles: they have no budget beyond maxRecordFileBytes a file.
// A real data folder holds some dozens of entries (profiles, caches, "Local State", ...).
inline constexpr std::size_t maxSandboxedEntries = 4096;
inline constexpr std::size_t maxSandboxedProfiles = 32;
inline constexpr std::size_t maxSandboxedRecordBytes = 16u << 20;

// For each browser of `browsers`, in order, lists the data folder of each of its installs under
// `applicationSupport` (as the platform layout in force finds them, Platform::installs: the
// native one, and on Linux Flatpak and Snap ones too), keeps the profile folders and looks for
// each permitted identifier: NativeHostManifest::extensionIDs, then each of
// `extraExtensionIDs` (extension developers' own builds; repeats and texts that are not
// NativeHostManifest::isExtensionID are passed over). An identifier is found when a profile has
// an <profile>/Extensions/<id> directory, or, where the layout names extension record files
// (Platform::extensionRecordFiles: on Linux Preferences and Secure Preferences), when one of
// those JSON files records it under extensions.settings.<id>. Gives one BrowserPresence per
// browser with a finding, in the order of `browsers`.
//
// Every file-system failure (missing or unreadable folder, a file where a folder should be, a
// symbolic-link loop) counts as "not found", and so does a record file that is not JSON, is
// larger than maxRecordFileBytes (or than what is left of a sandboxed install's budget), nests
// deeper than json::maxDepth or is no regular file (a FIFO is never waited on). Record files are
// read in one streaming pass that keeps only the identifiers looked for, never as a document.
// Inside a sandboxed browser's folders record files are read without following links, and only
// within the budget above. Nothing is thrown (beyond std::bad_alloc) or logged. Blocking;
// reentrant.
std::vector<BrowserPresence> scan(const std::filesystem::path& applicationSupport,
                                  std::span<const BrowserKind> browsers,
                                  const FileManager& fileManager,
                                  std::span<const std::string> extraExtensionIDs = {});

// The extension identifiers that the JSON text of a profile's record file lists under
// extensions.settings (the keys whose values are objects; of a repeated key the last counts), in
// ascending byte order; none for anything else (not strict JSON, too deep, no such object). The
// same streaming pass as the scan's. Exposed for tests and the fuzz target.
std::vector<std::string> recordedExtensions(std::string_view recordFile);

}  // namespace ExtensionPresence

}  // namespace browser_bridge
