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

}  // namespace browser_bridge
