#include "browser_bridge/ParentProcess.hpp"

#include <vector>

#include "browser_bridge/Bundle.hpp"
#include "browser_bridge/Platform.hpp"
#include "platform/System.hpp"

namespace browser_bridge {
std::optional<std::string> ParentProcess::browserBundleID(pid_t startingAt) {
  const Platform& layout = Platform::current();
  pid_t pid = startingAt;
  int examined = 0;
  while (pid > 1) {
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

std::optional<std::string> ParentProcess::outermostAppBundleID(
    const std::filesystem::path& executablePath) {
  std::error_code ec;
  const auto path =
      executablePath.is_absolute() ? executablePath : std::filesystem::absolute(executablePath, ec);
  if (ec) return std::nullopt;
  std::vector<std::filesystem::path> components;
  for (const auto& component : path) {
    if (!component.empty()) components.push_back(component);
  }
  if (components.size() < 2) return std::nullopt;
  std::filesystem::path location;
  for (const auto& component : components) {
    location /= component;
    if (component.native().ends_with(".app")) return bundleIdentifier(location);
  }
  return std::nullopt;
}

}  // namespace browser_bridge
