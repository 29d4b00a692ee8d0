#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace browser_bridge {

// The bundle identifier of the application (or framework) bundle at `bundle`: the string value of
// "CFBundleIdentifier" in <bundle>/Contents/Info.plist, which may be an XML or a binary property
// list. Nothing when the file is missing or unreadable, is not a property list whose root is a
// dictionary, has no such key, or holds something other than a string there. Reads the disk on
// every call; safe from any thread.
std::optional<std::string> bundleIdentifier(const std::filesystem::path& bundle);

// The bundle identifier of the outermost "*.app" folder on `executablePath` (a relative path is
// taken from the current folder), or nothing when there is no such folder or it has no
// identifier. Folders deeper than the outermost application are never looked at. This is how the
// Mac tells which application a process belongs to.
std::optional<std::string> outermostAppBundleID(const std::filesystem::path& executablePath);

}  // namespace browser_bridge
