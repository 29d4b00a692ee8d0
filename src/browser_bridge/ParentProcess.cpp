#include "browser_bridge/ParentProcess.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "browser_bridge/Bundle.hpp"
#include "browser_bridge/HelperStartup.hpp"

namespace browser_bridge {
namespace {

std::optional<std::string> executablePath(pid_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buffer[4096];
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
  return HelperStartup::repairedUtf8(std::string_view(buffer, static_cast<std::size_t>(n)));
}

// The parent of `pid`: the 4th field of /proc/<pid>/stat. The 2nd field is the command name in
// parentheses, which may itself hold ")" and spaces, so parsing starts after the last ")".
std::optional<pid_t> parentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat", std::ios::binary);
  if (!in) return std::nullopt;
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const char* p = stat.c_str() + close + 1;
  // " <state> <ppid> ..."
  while (*p == ' ') ++p;
  if (*p == '\0') return std::nullopt;
  ++p;  // the state letter
  if (*p != ' ') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long parent = std::strtol(p, &end, 10);
  if (end == p || errno != 0 || (*end != ' ' && *end != '\0' && *end != '\n')) {
    return std::nullopt;
  }
  return static_cast<pid_t>(parent);
}

}  // namespace

std::optional<std::string> ParentProcess::browserBundleID(pid_t startingAt) {
  pid_t pid = startingAt;
  int examined = 0;
  while (pid > 1) {
    if (const auto path = executablePath(pid)) {
      if (auto identifier = outermostAppBundleID(*path)) return identifier;
    }
    const auto parent = parentOf(pid);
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
