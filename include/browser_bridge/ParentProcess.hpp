#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace browser_bridge {

// How the helper finds the browser it runs in: the outermost application bundle on the path of
// the first ancestor process that runs from one. Reads /proc and the disk on each call; safe from
// any thread.
namespace ParentProcess {

// Most processes examined: the starting one and up to seven ancestors.
inline constexpr int maxExamined = 8;

// The bundle identifier of the first process, from `startingAt` upwards, whose executable lies
// in an application bundle with an identifier. Processes 1 and 0 are never examined. Nothing when
// none is found within maxExamined processes or the parent of a process cannot be read.
std::optional<std::string> browserBundleID(pid_t startingAt);

// The bundle identifier of the outermost "*.app" folder on `executablePath` (a relative path is
// taken from the current folder), or nothing when there is no such folder or it has no
// identifier. Folders deeper than the outermost application are never looked at.
std::optional<std::string> outermostAppBundleID(const std::filesystem::path& executablePath);

}  // namespace ParentProcess

}  // namespace browser_bridge
