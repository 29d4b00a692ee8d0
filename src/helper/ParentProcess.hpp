#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace browser_bridge {

// How the helper finds the browser it runs in: the first ancestor process whose executable the
// platform layout in force recognises as a browser (under macos, the outermost application bundle
// it runs from; under linux, a known browser binary). Reads /proc and the disk on each call; safe
// from any thread.
namespace ParentProcess {

// Most processes examined: the starting one and up to seven ancestors.
inline constexpr int maxExamined = 8;

// The bundle identifier of the first process, from `startingAt` upwards, whose executable the
// layout in force recognises (Platform::browserForExecutable). Processes 1 and 0 are never
// examined. Nothing when none is found within maxExamined processes or the parent of a process
// cannot be read.
std::optional<std::string> browserBundleID(pid_t startingAt);

}  // namespace ParentProcess

}  // namespace browser_bridge
