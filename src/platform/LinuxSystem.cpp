// The operating system's facts on Linux: /proc, SO_PEERCRED and the XDG base directories.

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "browser_bridge/HelperStartup.hpp"
#include "platform/System.hpp"

namespace browser_bridge::platform {

std::optional<std::string> executablePath(pid_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buffer[4096];
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
  std::string_view path(buffer, static_cast<std::size_t>(n));
  // A browser upgraded while running still runs its old, deleted binary.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  return HelperStartup::repairedUtf8(path);
}

// The 2nd field of /proc/<pid>/stat is the command name in parentheses, which may itself hold ")"
// and spaces, so parsing starts after the last ")".
std::optional<pid_t> parentProcess(pid_t pid) {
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

bool peerIsOwner(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  return size == sizeof credentials && credentials.uid == ::geteuid();
}

std::filesystem::path homeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "/";
}

std::filesystem::path configHome() {
  if (const char* value = std::getenv("XDG_CONFIG_HOME"); value != nullptr && value[0] == '/') {
    return value;
  }
  return homeDirectory() / ".config";
}

std::optional<std::filesystem::path> privateRuntimeDirectory() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  if (value == nullptr || value[0] != '/') return std::nullopt;
  struct stat info {};
  if (::stat(value, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 077) != 0) {
    return std::nullopt;
  }
  return std::filesystem::path(value);
}

}  // namespace browser_bridge::platform
