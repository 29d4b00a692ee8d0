// The operating system's facts on Linux: /proc, SO_PEERCRED and the XDG base directories.

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <utility>

#include "platform/FileDescriptor.hpp"
#include "platform/System.hpp"
#include "platform/Utf8.hpp"

namespace browser_bridge::platform {
namespace {

// SO_PEERPIDFD (Linux 6.5), which older C library headers lack: a pidfd of the process that
// connected.
#ifdef SO_PEERPIDFD
constexpr int kPeerPidfd = SO_PEERPIDFD;
#else
constexpr int kPeerPidfd = 77;
#endif

}  // namespace

std::optional<std::string> executablePath(pid_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buffer[4096];
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
  std::string_view path(buffer, static_cast<std::size_t>(n));
  // A browser upgraded while running still runs its old, deleted binary.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  return repairedUtf8(path);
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

std::optional<pid_t> peerProcess(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof credentials || credentials.pid <= 0) {
    return std::nullopt;
  }
  return credentials.pid;
}

namespace {

// At most `maxBytes` of the file at `path`, opened without following a link at its last
// component; nothing when it cannot be opened. `error` gets errno of a failed open.
std::optional<std::string> smallFile(const std::string& path, std::size_t maxBytes, int* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (error != nullptr) *error = errno;
    return std::nullopt;
  }
  std::string text;
  char chunk[4096];
  while (text.size() < maxBytes) {
    const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, maxBytes - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

bool isAppName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '.' || name.front() == '-') {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

}  // namespace

std::optional<std::string> appArmorLabel(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid) + "/attr/";
  // Kernels with several security modules keep AppArmor's label in a folder of its own.
  auto text = smallFile(base + "apparmor/current", 4096, nullptr);
  if (!text || text->empty()) text = smallFile(base + "current", 4096, nullptr);
  if (!text) return std::nullopt;
  std::string label = *text;
  while (!label.empty() && (label.back() == '\n' || label.back() == '\0')) label.pop_back();
  if (const auto mode = label.rfind(" ("); mode != std::string::npos && label.ends_with(')')) {
    label.erase(mode);
  }
  return label;
}

std::optional<std::string> flatpakInfoName(std::string_view text) {
  bool inApplication = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with('[')) {
      inApplication = line == "[Application]";
      continue;
    }
    if (inApplication && line.starts_with("name=")) {
      const std::string_view name = line.substr(5);
      if (!isAppName(name)) return std::nullopt;
      return std::string(name);
    }
  }
  return std::nullopt;
}

ProcessSandbox judgeSandbox(const std::optional<std::string>& flatpakInfo,
                            const std::optional<std::string>& label) {
  using Kind = ProcessSandbox::Kind;
  if (label && label->starts_with("snap.")) {
    // A process that can make a user namespace can choose its root, and so a .flatpak-info, but
    // not its AppArmor label: a snap with one is no Flatpak, nor the snap it says it is not.
    if (flatpakInfo) return {Kind::unknown, {}};
    const auto end = label->find('.', 5);
    const std::string name = label->substr(5, end == std::string::npos ? end : end - 5);
    if (!isAppName(name)) return {Kind::unknown, {}};
    return {Kind::snap, name};
  }
  if (flatpakInfo) {
    if (auto name = flatpakInfoName(*flatpakInfo)) return {Kind::flatpak, std::move(*name)};
    return {Kind::unknown, {}};
  }
  return {Kind::none, {}};
}

namespace {

// At most `maxBytes` of the file `name` below the folder `folder`, opened without following a
// link at its last component, a regular file or one of /proc's; nothing when it cannot be
// opened or read. `error` gets the errno of the failure.
std::optional<std::string> smallFileAt(int folder, const char* name, std::size_t maxBytes,
                                       int* error) {
  const FileDescriptor fd(
      ::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    *error = errno;
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    *error = EINVAL;
    return std::nullopt;
  }
  std::string text;
  char chunk[4096];
  while (text.size() < maxBytes) {
    const ssize_t n = ::read(fd.get(), chunk, std::min(sizeof chunk, maxBytes - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = errno;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

// Whether /proc/<pid>/status says the process runs: its thread-group leader has not exited
// (a zombie, or a process whose main thread ended while others go on, shows "Z"; one being
// reaped "X").
bool runsNow(int process) {
  int error = 0;
  const auto status = smallFileAt(process, "status", 64 * 1024, &error);
  if (!status) return false;
  const auto at = status->find("\nState:\t");
  if (at == std::string::npos) return false;
  const char state = (*status)[at + 8];
  return state != 'Z' && state != 'X' && state != '\0';
}

// The sandbox of the process whose /proc folder is open as `process`. Every look-up that fails
// makes the peer unknown: only a process seen running, whose root folder opens and whose label
// reads, may be the user's own.
ProcessSandbox sandboxAt(int process) {
  using Kind = ProcessSandbox::Kind;
  if (!runsNow(process)) return {Kind::unknown, {}};
  // A zombie, or a process whose main thread has exited, has no root to open.
  const FileDescriptor root(::openat(process, "root", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return {Kind::unknown, {}};
  int error = 0;
  auto info = smallFileAt(root.get(), ".flatpak-info", 64 * 1024, &error);
  // Anything but "no such file" (a link or a folder planted there, no permission) leaves the
  // peer unknown rather than trusted.
  if (!info && error != ENOENT) return {Kind::unknown, {}};
  // Kernels with several security modules keep AppArmor's label in a folder of its own; without
  // AppArmor neither file is there or readable (ENOENT, EINVAL).
  std::optional<std::string> label;
  for (const char* file : {"attr/apparmor/current", "attr/current"}) {
    error = 0;
    label = smallFileAt(process, file, 4096, &error);
    if (label && !label->empty()) break;
    if (!label && error != ENOENT && error != EINVAL && error != EOPNOTSUPP) {
      return {Kind::unknown, {}};
    }
  }
  if (label) {
    while (!label->empty() && (label->back() == '\n' || label->back() == '\0')) label->pop_back();
    if (const auto mode = label->rfind(" ("); mode != std::string::npos && label->ends_with(')')) {
      label->erase(mode);
    }
    if (label->empty()) label.reset();
  }
  // Still running: a process that ended during the look-up may have left half-read facts.
  if (!runsNow(process)) return {Kind::unknown, {}};
  return judgeSandbox(info, label);
}

FileDescriptor openProcess(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid);
  return FileDescriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The "Pid:" line of a pidfd's fdinfo: the process's id in this pid namespace, -1 once it has
// been reaped (0 when it lives in a namespace this one cannot see).
std::optional<pid_t> pidOfPidfd(int pidfd) {
  const FileDescriptor fdinfo(::open("/proc/self/fdinfo", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fdinfo.get() < 0) return std::nullopt;
  int error = 0;
  const auto text = smallFileAt(fdinfo.get(), std::to_string(pidfd).c_str(), 4096, &error);
  if (!text) return std::nullopt;
  const auto at = text->find("\nPid:\t");
  if (at == std::string::npos) return std::nullopt;
  const char* first = text->data() + at + 6;
  const char* last = text->data() + text->size();
  long value = 0;
  const auto [end, failure] = std::from_chars(first, last, value);
  if (failure != std::errc() || end == first) return std::nullopt;
  return static_cast<pid_t>(value);
}

// Whether the process behind `pidfd` is still `pid`, alive and not reaped: while it is, no other
// process can have been given its id.
bool stillProcess(int pidfd, pid_t pid) {
  if (::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) != 0) return false;
  return pidOfPidfd(pidfd) == pid;
}

}  // namespace

ProcessSandbox processSandbox(pid_t pid) {
  if (pid <= 0) return {ProcessSandbox::Kind::unknown, {}};
  const FileDescriptor process = openProcess(pid);
  if (process.get() < 0) return {ProcessSandbox::Kind::unknown, {}};
  return sandboxAt(process.get());
}

ProcessSandbox peerSandbox(int fd) {
  using Kind = ProcessSandbox::Kind;
  const auto pid = peerProcess(fd);
  if (!pid) return {Kind::unknown, {}};
  int pidfd = -1;
  socklen_t size = sizeof pidfd;
  if (::getsockopt(fd, SOL_SOCKET, kPeerPidfd, &pidfd, &size) != 0) {
    // Kernels before 6.5 cannot pin the peer; the pid is looked at as it is (docs/security.md
    // names the window that leaves).
    if (errno == ENOPROTOOPT) return processSandbox(*pid);
    return {Kind::unknown, {}};
  }
  const FileDescriptor pinned(pidfd);
  if (size != sizeof pidfd || pidfd < 0 || !stillProcess(pidfd, *pid)) return {Kind::unknown, {}};
  // The pid names the pinned process now, so the /proc folder opened next is its own; it stays
  // that process's even if the pid is handed on later.
  const FileDescriptor process = openProcess(*pid);
  if (process.get() < 0) return {Kind::unknown, {}};
  auto found = sandboxAt(process.get());
  if (!stillProcess(pidfd, *pid)) return {Kind::unknown, {}};
  return found;
}

bool listeningIn(std::string_view listing, const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  // "Num RefCount Protocol Flags Type St Inode Path", the path after one space when bound.
  constexpr unsigned long kAcceptingFlag = 0x10000;  // __SO_ACCEPTCON
  bool header = true;
  while (!listing.empty()) {
    const auto end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
    if (std::exchange(header, false)) continue;
    std::string_view fields[7];
    std::size_t at = 0;
    bool complete = true;
    for (auto& field : fields) {
      at = line.find_first_not_of(' ', at);
      if (at == std::string_view::npos) {
        complete = false;
        break;
      }
      const auto stop = std::min(line.find(' ', at), line.size());
      field = line.substr(at, stop - at);
      at = stop;
    }
    if (!complete || at >= line.size()) continue;  // an unbound socket has no path
    const std::string_view bound = line.substr(at + 1);
    unsigned long flags = 0;
    const auto [rest, failure] =
        std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), flags, 16);
    if (failure != std::errc() || (flags & kAcceptingFlag) == 0) continue;
    if (bound == path.native() || (!error && bound == absolute.native())) return true;
  }
  return false;
}

std::optional<bool> listeningAt(const std::filesystem::path& path) {
  // The list grows with every socket of the system; a few megabytes cover tens of thousands.
  const auto listing = smallFile("/proc/net/unix", 64u << 20, nullptr);
  if (!listing || listing->empty()) return std::nullopt;
  return listeningIn(*listing, path);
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
