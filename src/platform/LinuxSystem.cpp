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

namespace {

// The first value of `key` in the section `section` ("[Application]") of a .flatpak-info text.
std::optional<std::string_view> infoValue(std::string_view text, std::string_view section,
                                          std::string_view key) {
  bool inSection = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with('[')) {
      inSection = line == section;
      continue;
    }
    if (inSection && line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> flatpakInfoName(std::string_view text) {
  const auto name = infoValue(text, "[Application]", "name");
  if (!name || !isAppName(*name)) return std::nullopt;
  return std::string(*name);
}

std::optional<std::string> flatpakInstanceID(std::string_view text) {
  const auto id = infoValue(text, "[Instance]", "instance-id");
  // Digits only, as flatpak numbers its instances: the id names a folder.
  if (!id || id->empty() || id->size() > 20 ||
      !std::all_of(id->begin(), id->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::string(*id);
}

std::optional<pid_t> bwrapChildPid(std::string_view text) {
  constexpr std::string_view key = "\"child-pid\"";
  const auto at = text.find(key);
  if (at == std::string_view::npos || text.find(key, at + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  std::size_t i = at + key.size();
  const auto skipSpace = [&] {
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
      ++i;
    }
  };
  skipSpace();
  if (i >= text.size() || text[i] != ':') return std::nullopt;
  ++i;
  skipSpace();
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(text.data() + i, text.data() + text.size(), pid);
  if (error != std::errc() || pid <= 0) return std::nullopt;
  const std::size_t after = static_cast<std::size_t>(end - text.data());
  if (after < text.size() && text[after] != ',' && text[after] != '}' && text[after] != ' ' &&
      text[after] != '\n' && text[after] != '\r' && text[after] != '\t') {
    return std::nullopt;
  }
  return pid;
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
  struct stat info{};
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

// The first bytes of a /proc file below `folder` (one read: what the look-up needs is near the
// start), or nothing when it cannot be opened or read.
std::optional<std::string> procHead(int folder, const char* name) {
  const FileDescriptor fd(::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  char buffer[4096];
  ssize_t n;
  do {
    n = ::read(fd.get(), buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

// Where this kernel keeps a process's AppArmor label, decided once from this process's own:
// kernels with several security modules keep it in a folder of its own ("attr/apparmor/current"),
// others in "attr/current"; nothing when neither reads (the kernel has no AppArmor, nor any
// module that labels processes).
const char* appArmorFile() {
  static const char* const file = []() -> const char* {
    const FileDescriptor self(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const char* candidate : {"attr/apparmor/current", "attr/current"}) {
      const auto text = procHead(self.get(), candidate);
      if (text && !text->empty()) return candidate;
    }
    return nullptr;
  }();
  return file;
}

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identityAt(int folder, const char* name) {
  struct stat info{};
  if (::fstatat(folder, name, &info, 0) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

// This process's user and mount namespaces, read once: the service does not change them.
struct Namespaces {
  std::optional<FileIdentity> user;
  std::optional<FileIdentity> mount;
};

const Namespaces& ownNamespaces() {
  static const Namespaces own = [] {
    const FileDescriptor self(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return Namespaces{identityAt(self.get(), "ns/user"), identityAt(self.get(), "ns/mnt")};
  }();
  return own;
}

// Whether the process whose /proc folder is open as `process` shares this process's user and
// mount namespaces. A process that made its own (to choose its root, say) is not the user's
// own, whatever that root shows.
bool sharesNamespaces(int process) {
  const Namespaces& own = ownNamespaces();
  if (!own.user || !own.mount) return false;
  return identityAt(process, "ns/user") == own.user && identityAt(process, "ns/mnt") == own.mount;
}

FileDescriptor openProcess(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid);
  return FileDescriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Whether `folder` is a folder of this user that nobody else may change.
bool ownFolder(int folder) {
  struct stat info{};
  return folder >= 0 && ::fstat(folder, &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether the host confirms the Flatpak instance that the process whose /proc folder is open as
// `process` claims with `info`, the text of the .flatpak-info at its root. A process that can
// make a user namespace can put any .flatpak-info at a root of its own; what it cannot make from
// inside a sandbox is the record flatpak keeps of each instance on the host, in the user's
// runtime folder: <runtime>/.flatpak/<instance id>/ holds the same info and, in bwrapinfo.json,
// the host's pid of the sandbox's first process. The instance counts when that record exists,
// is this user's and nobody else's to change, holds the same info, and the process shares the
// mount namespace of that sandbox's first process.
bool hostConfirmsFlatpak(int process, const std::string& info) {
  const auto instance = flatpakInstanceID(info);
  const auto runtime = privateRuntimeDirectory();
  if (!instance || !runtime) return false;
  // The folder itself, as opened, must be the user's own: not whatever the path names by now.
  const FileDescriptor base(::open(runtime->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!ownFolder(base.get())) return false;
  const FileDescriptor instances(
      ::openat(base.get(), ".flatpak", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!ownFolder(instances.get())) return false;
  const FileDescriptor record(::openat(instances.get(), instance->c_str(),
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!ownFolder(record.get())) return false;
  int error = 0;
  const auto recorded = smallFileAt(record.get(), "info", 64 * 1024, &error);
  if (!recorded || *recorded != info) return false;
  const auto status = smallFileAt(record.get(), "bwrapinfo.json", 4096, &error);
  const auto first = status ? bwrapChildPid(*status) : std::nullopt;
  if (!first) return false;
  const FileDescriptor sandbox = openProcess(*first);
  if (sandbox.get() < 0) return false;
  const auto mount = identityAt(process, "ns/mnt");
  return mount && mount == identityAt(sandbox.get(), "ns/mnt");
}

// The sandbox of the process whose /proc folder is open as `process`, each fact read once. Every
// look-up that fails makes the peer unknown: only a process seen running, whose root folder
// opens and whose label (when the kernel labels processes) reads, may be the user's own, and only
// in this process's own namespaces.
ProcessSandbox sandboxAt(int process) {
  using Kind = ProcessSandbox::Kind;
  // Read through the process's root (the link "root" is followed, ".flatpak-info" is not).
  // Anything but "no such file" (a link or a folder planted there, no permission) leaves the
  // peer unknown rather than trusted. A zombie, or a process whose main thread has exited, has no
  // root, which also reads as "no such file" here: the check of the root at the end makes such
  // a process unknown.
  int error = 0;
  auto info = smallFileAt(process, "root/.flatpak-info", 64 * 1024, &error);
  if (!info && error != ENOENT) return {Kind::unknown, {}};
  std::optional<std::string> label;
  if (const char* file = appArmorFile()) {
    label = procHead(process, file);
    if (!label) return {Kind::unknown, {}};
    while (!label->empty() && (label->back() == '\n' || label->back() == '\0')) label->pop_back();
    if (const auto mode = label->rfind(" ("); mode != std::string::npos && label->ends_with(')')) {
      label->erase(mode);
    }
    if (label->empty()) label.reset();
  }
  auto found = judgeSandbox(info, label);
  if (found.kind == Kind::none && !sharesNamespaces(process)) return {Kind::unknown, {}};
  // A Flatpak counts only as the host knows it: otherwise the name is the peer's own word.
  if (found.kind == Kind::flatpak && !hostConfirmsFlatpak(process, *info)) {
    return {Kind::unknown, {}};
  }
  // Last, the process must still have its root (a zombie, or a process whose main thread has
  // exited, has none), and a process that ended during the look-up may have left half-read
  // facts. The kernel lets go of a task's root (exit_fs) before its status
  // shows "Z" (a zombie, or a leader whose main thread ended while others go on) or "X", so this
  // asks what /proc/<pid>/status would, a little earlier, without having the kernel write it.
  struct stat rootInfo{};
  if (::fstatat(process, "root", &rootInfo, 0) != 0) return {Kind::unknown, {}};
  return found;
}

// Whether the process behind `pidfd` has not been reaped yet (signal 0 reaches a zombie, and
// fails with ESRCH once its id is free). SO_PEERPIDFD and SO_PEERCRED name the same process of
// the socket, so while it is not reaped, the id that SO_PEERCRED gave is its id, and no other
// process can have been given it.
bool notReaped(int pidfd) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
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
  if (size != sizeof pidfd || pidfd < 0) return {Kind::unknown, {}};
  // The pidfd holds the peer's id: until the peer is reaped no other process gets it. So when the
  // pinned process is not reaped at the end, the /proc folder opened here was its own
  // throughout, and everything read through it is the peer's. One check, after everything.
  const FileDescriptor process = openProcess(*pid);
  if (process.get() < 0) return {Kind::unknown, {}};
  auto found = sandboxAt(process.get());
  if (!notReaped(pidfd)) return {Kind::unknown, {}};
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
  struct stat info{};
  if (::stat(value, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 077) != 0) {
    return std::nullopt;
  }
  return std::filesystem::path(value);
}

}  // namespace browser_bridge::platform
