/*
 * Climbs from a process towards its ancestors, one parent link at a time, until the platform
 * layout recognises an executable.
 */
#include "helper/ParentProcess.hpp"

#include "browser_bridge/Platform.hpp"
#include "platform/System.hpp"

namespace browser_bridge {

std::optional<std::string> ParentProcess::browserBundleID(pid_t startingAt) {
  const Platform& layout = Platform::current();
  pid_t pid = startingAt;
  int examined = 0;
  while (pid > 1) {
    // An unreadable or unrecognised executable does not end the climb; an unreadable parent does.
    if (const auto path = platform::executablePath(pid)) {
      if (auto identifier = layout.browserForExecutable(*path)) return identifier;
    }
    const auto parent = platform::parentProcess(pid);
    if (!parent) return std::nullopt;
    ++examined;
    if (*parent == pid || examined >= maxExamined) return std::nullopt;
    pid = *parent;
  }
  return std::nullopt;
}

}  // namespace browser_bridge
