// The default FileManager: the real file system through POSIX calls.

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "browser_bridge/FileManager.hpp"
#include "platform/FileDescriptor.hpp"
#include "platform/System.hpp"

namespace browser_bridge {
namespace {

namespace fs = std::filesystem;

// strerror_r comes in a GNU flavour (returns the text) and an XSI one (fills the buffer).
[[maybe_unused]] std::string pickReason(const char* text, const char*) {
  return text;
}
[[maybe_unused]] std::string pickReason(int rc, const char* buffer) {
  return rc == 0 ? buffer : "Unknown error";
}

std::string reason(int code) {
  char buffer[256] = {};
  return pickReason(::strerror_r(code, buffer, sizeof buffer), buffer);
}

std::unexpected<FileError> failure(const std::string& what, const fs::path& path, int code) {
  return std::unexpected(FileError{
      path, code, what + " \xE2\x80\x9C" + path.string() + "\xE2\x80\x9D: " + reason(code)});
}

using platform::FileDescriptor;

// The whole content of the regular file open at `fd`, or nothing when it is something else, is
// larger than `maxBytes` (also when it grows while read) or cannot be read. `info` gets its
// status. A file whose size is over `maxBytes` is not read at all, and no more than `maxBytes`
// plus one bytes are ever read.
std::optional<Bytes> readRegularFile(int fd, std::size_t maxBytes, struct stat& info) {
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) return std::nullopt;
  Bytes bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  char chunk[65536];
  while (true) {
    // One byte past the limit is enough to know that the file grew beyond it.
    const std::size_t left = maxBytes - bytes.size();
    const std::size_t want = left < sizeof chunk ? left + 1 : sizeof chunk;
    const ssize_t n = ::read(fd, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > maxBytes) return std::nullopt;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return bytes;
}

// $NAME when it is set to an absolute path.
std::optional<fs::path> absoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A seed for the names of temporary files. std::random_device may open /dev/urandom (libc++
// does) and throws when that fails, as it can in a sandbox or out of descriptors; getentropy
// needs no descriptor. Without entropy the names need only be unlikely to meet: O_EXCL settles
// a meeting.
std::uint64_t nameSeed() {
  std::uint64_t seed = 0;
  if (::getentropy(&seed, sizeof seed) == 0) return seed;
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return static_cast<std::uint64_t>(now) ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^
         reinterpret_cast<std::uintptr_t>(&seed);
}

std::string randomSuffix() {
  thread_local std::mt19937_64 generator{nameSeed()};
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix;
  for (int i = 0; i < 10; ++i) suffix.push_back(kAlphabet[generator() % (sizeof kAlphabet - 1)]);
  return suffix;
}

class PosixFileManager final : public FileManager {
 public:
  bool fileExists(const fs::path& path, bool* isDirectory) const override {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    if (isDirectory != nullptr) *isDirectory = S_ISDIR(info.st_mode);
    return true;
  }

  std::optional<Bytes> contents(const fs::path& path, std::size_t maxBytes) const override {
    // O_NONBLOCK keeps a FIFO placed where a file should be from blocking the open; anything but
    // a regular file is refused below.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return std::nullopt;
    struct stat info {};
    return readRegularFile(fd.get(), maxBytes, info);
  }

  std::expected<std::vector<std::string>, FileError> contentsOfDirectory(
      const fs::path& path) const override {
    DIR* directory = ::opendir(path.c_str());
    if (directory == nullptr) return failure("Could not list the folder", path, errno);
    std::vector<std::string> names;
    while (true) {
      errno = 0;
      const dirent* entry = ::readdir(directory);
      if (entry == nullptr) {
        const int code = errno;
        ::closedir(directory);
        if (code != 0) return failure("Could not list the folder", path, code);
        return names;
      }
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
  }

  std::expected<void, FileError> createDirectory(const fs::path& path,
                                                 bool withIntermediateDirectories,
                                                 mode_t mode) override {
    const fs::path target = path.has_filename() ? path : path.parent_path();
    if (!withIntermediateDirectories) {
      if (::mkdir(target.c_str(), mode) != 0) {
        return failure("Could not create the folder", path, errno);
      }
      return {};
    }
    // Creates each missing ancestor in turn, from the root down.
    fs::path current;
    for (const auto& part : target) {
      current /= part;
      if (part.empty() || part == current.root_path()) continue;
      if (::mkdir(current.c_str(), mode) == 0) continue;
      const int code = errno;
      struct stat info {};
      if (code == EEXIST && ::stat(current.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
      // A file in place of a folder on the way means the path goes through a non-folder.
      const bool intermediate = current != target;
      return failure("Could not create the folder", path,
                     code == EEXIST && intermediate ? ENOTDIR : code);
    }
    return {};
  }

  std::expected<void, FileError> writeAtomically(const fs::path& path, std::string_view bytes,
                                                 mode_t mode) override {
    if (!path.has_filename()) return failure("Could not write the file", path, EISDIR);
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();

    // The temporary file is created with `mode` so that the umask gives the new file the same
    // permissions as any newly created file of that mode.
    fs::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      std::string name(".");
      name.append(path.filename().string()).append(".").append(randomSuffix()).append(".tmp");
      temporary = folder / name;
      fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return failure("Could not write the file", path, errno);
    FileDescriptor file(fd);

    const auto abandon = [&](int code) {
      ::unlink(temporary.c_str());
      return failure("Could not write the file", path, code);
    };
    if (!writeAll(file.get(), bytes)) return abandon(errno);
    if (::fsync(file.get()) != 0) return abandon(errno);
    if (file.close() != 0) return abandon(errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0) return abandon(errno);

    // Make the rename itself durable; a failure here no longer changes what the file holds.
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    return {};
  }

  fs::path applicationSupportDirectory() const override { return platform::configHome(); }

  std::optional<fs::path> containerURL(std::string_view groupIdentifier) const override {
    if (groupIdentifier.empty() || groupIdentifier == "." || groupIdentifier == ".." ||
        groupIdentifier.find('/') != std::string_view::npos ||
        groupIdentifier.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    const fs::path base =
        absoluteVariable("XDG_DATA_HOME").value_or(platform::homeDirectory() / ".local/share");
    fs::path container = base / "group-containers" / fs::path(groupIdentifier);
    bool isDirectory = false;
    if (!fileExists(container, &isDirectory) || !isDirectory) return std::nullopt;
    return container;
  }
};

// A walk through a folder that someone less trusted can change: every folder below the trusted
// root is opened from the one above without following links.
class ConfinedWalk {
 public:
  // Resolves `path` below `root`: opens every folder up to the parent of its last component
  // (making the missing ones with `createMode` when given) and keeps that parent open.
  static std::expected<ConfinedWalk, FileError> to(const fs::path& root, const fs::path& path,
                                                   const std::string& what,
                                                   std::optional<mode_t> createMode) {
    const fs::path relative = path.lexically_normal().lexically_relative(root.lexically_normal());
    std::vector<std::string> parts;
    for (const auto& part : relative) {
      const std::string name = part.string();
      if (name.empty()) continue;  // a trailing separator
      if (name == "." || name == ".." || name.find('\0') != std::string::npos) {
        return failure(what, path, EINVAL);
      }
      parts.push_back(name);
    }
    if (parts.empty() || !path.is_absolute() || !root.is_absolute()) {
      return failure(what, path, EINVAL);
    }
    auto folder =
        std::make_shared<FileDescriptor>(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder->get() < 0) return failure(what, root, errno);
    fs::path reached = root;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      reached /= parts[i];
      if (createMode && ::mkdirat(folder->get(), parts[i].c_str(), *createMode) != 0 &&
          errno != EEXIST) {
        return failure(what, reached, errno);
      }
      auto next = std::make_shared<FileDescriptor>(::openat(
          folder->get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next->get() < 0) {
        const int code = errno;
        if (isLink(folder->get(), parts[i])) return linkRefused(reached);
        return failure(what, reached, code);
      }
      folder = std::move(next);
    }
    return ConfinedWalk(std::move(folder), parts.back(), root / relative);
  }

  int folder() const { return folder_->get(); }
  const std::string& name() const { return name_; }
  const fs::path& path() const { return path_; }

  // Whether the entry `name` in the folder `dir` is a symbolic link.
  static bool isLink(int dir, const std::string& name) {
    struct stat info {};
    return ::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
  }

  static std::unexpected<FileError> linkRefused(const fs::path& link) {
    return std::unexpected(FileError{
        link, ELOOP,
        "\xE2\x80\x9C" + link.string() +
            "\xE2\x80\x9D is a symbolic link inside a sandboxed browser\xE2\x80\x99s folder; "
            "it is not followed and was left as it is (remove it if you did not make it)"});
  }

 private:
  ConfinedWalk(std::shared_ptr<FileDescriptor> folder, std::string name, fs::path path)
      : folder_(std::move(folder)), name_(std::move(name)), path_(std::move(path)) {}

  std::shared_ptr<FileDescriptor> folder_;
  std::string name_;
  fs::path path_;
};

bool mayExecute(const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return false;
  if (::geteuid() == 0) return (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
  if (info.st_uid == ::geteuid()) return (info.st_mode & S_IXUSR) != 0;
  if (info.st_gid == ::getegid()) return (info.st_mode & S_IXGRP) != 0;
  return (info.st_mode & S_IXOTH) != 0;
}

// The temporary files of `name` in the open folder `dir` (shown as `folder`) that are regular
// files older than `grace`, looking at no more than `maxEntries` entries; removed too when
// `remove`.
std::expected<std::vector<FileManager::Leftover>, FileError> sweep(int dir, const fs::path& folder,
                                                                   const std::string& name,
                                                                   std::chrono::seconds grace,
                                                                   std::size_t maxEntries,
                                                                   bool remove) {
  // A listing of its own, so that the caller's descriptor keeps its place.
  const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return failure("Could not list the folder", folder, errno);
  DIR* entries = ::fdopendir(listing);
  if (entries == nullptr) {
    const int code = errno;
    ::close(listing);
    return failure("Could not list the folder", folder, code);
  }
  std::vector<FileManager::Leftover> found;
  const auto now = std::chrono::system_clock::now();
  std::optional<FileError> error;
  for (std::size_t seen = 0; seen < maxEntries && !error; ++seen) {
    errno = 0;
    const dirent* entry = ::readdir(entries);
    if (entry == nullptr) {
      if (errno != 0) error = failure("Could not list the folder", folder, errno).error();
      break;
    }
    const std::string entryName = entry->d_name;
    if (!FileManager::isTemporaryOf(entryName, name)) continue;
    struct stat info {};
    if (::fstatat(dir, entryName.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode)) {
      continue;
    }
    if (now - std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec) <= grace) continue;
    // unlinkat takes the entry itself: should it have become a link meanwhile, the link goes,
    // never what it names; a folder in its place fails (EISDIR) and stays.
    if (remove && ::unlinkat(dir, entryName.c_str(), 0) != 0) {
      if (errno == ENOENT) continue;
      error = failure("Could not remove", folder / entryName, errno).error();
      break;
    }
    found.push_back({folder / entryName, static_cast<std::uintmax_t>(info.st_size)});
  }
  ::closedir(entries);
  if (error) return std::unexpected(std::move(*error));
  return found;
}

std::expected<std::vector<FileManager::Leftover>, FileError> sweepFolderOf(
    const fs::path& file, std::chrono::seconds grace, bool remove) {
  const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    if (errno == ENOENT) return std::vector<FileManager::Leftover>{};
    return failure("Could not list the folder", folder, errno);
  }
  return sweep(dir.get(), folder, file.filename().string(), grace, SIZE_MAX, remove);
}

std::expected<std::vector<FileManager::Leftover>, FileError> sweepFolderBelow(
    const fs::path& root, const fs::path& file, std::chrono::seconds grace, bool remove) {
  auto walk = ConfinedWalk::to(root, file, "Could not list the folder", std::nullopt);
  if (!walk) {
    // A missing folder on the way holds nothing.
    if (walk.error().code == ENOENT) return std::vector<FileManager::Leftover>{};
    return std::unexpected(walk.error());
  }
  return sweep(walk->folder(), walk->path().parent_path(), walk->name(), grace,
               FileManager::maxLeftoverEntries, remove);
}

}  // namespace

std::expected<void, FileError> FileManager::createDirectoryBelow(const fs::path& root,
                                                                 const fs::path& path,
                                                                 mode_t mode) {
  const std::string what = "Could not create the folder";
  auto walk = ConfinedWalk::to(root, path, what, mode);
  if (!walk) return std::unexpected(walk.error());
  const std::string& name = walk->name();
  if (::mkdirat(walk->folder(), name.c_str(), mode) != 0 && errno != EEXIST) {
    return failure(what, walk->path(), errno);
  }
  struct stat info {};
  if (::fstatat(walk->folder(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return failure(what, walk->path(), errno);
  }
  if (S_ISLNK(info.st_mode)) return ConfinedWalk::linkRefused(walk->path());
  if (!S_ISDIR(info.st_mode)) return failure(what, walk->path(), EEXIST);
  return {};
}

std::expected<void, FileError> FileManager::writeAtomicallyBelow(const fs::path& root,
                                                                 const fs::path& path,
                                                                 std::string_view bytes,
                                                                 mode_t mode) {
  const std::string what = "Could not write the file";
  auto walk = ConfinedWalk::to(root, path, what, std::nullopt);
  if (!walk) return std::unexpected(walk.error());
  const int dir = walk->folder();
  const std::string& name = walk->name();
  if (ConfinedWalk::isLink(dir, name)) return ConfinedWalk::linkRefused(walk->path());

  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = "." + name + "." + randomSuffix() + ".tmp";
    fd = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return failure(what, walk->path(), errno);
  FileDescriptor file(fd);
  const auto abandon = [&](int code) {
    ::unlinkat(dir, temporary.c_str(), 0);
    return failure(what, walk->path(), code);
  };
  if (!writeAll(file.get(), bytes)) return abandon(errno);
  if (::fsync(file.get()) != 0) return abandon(errno);
  if (file.close() != 0) return abandon(errno);
  // Checked again right before the rename; a link planted in between is replaced, never
  // followed: renameat works on the entry itself.
  if (ConfinedWalk::isLink(dir, name)) {
    ::unlinkat(dir, temporary.c_str(), 0);
    return ConfinedWalk::linkRefused(walk->path());
  }
  if (::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) return abandon(errno);
  ::fsync(dir);
  return {};
}

std::optional<Bytes> FileManager::contentsBelow(const fs::path& root, const fs::path& path,
                                                std::size_t maxBytes, bool* executable) const {
  if (executable != nullptr) *executable = false;
  auto walk = ConfinedWalk::to(root, path, "Could not read the file", std::nullopt);
  if (!walk) return std::nullopt;
  FileDescriptor fd(::openat(walk->folder(), walk->name().c_str(),
                             O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  struct stat info {};
  auto bytes = readRegularFile(fd.get(), maxBytes, info);
  if (!bytes) return std::nullopt;
  if (executable != nullptr) *executable = mayExecute(info);
  return bytes;
}

std::expected<std::vector<std::string>, FileError> FileManager::listBelow(
    const fs::path& root, const fs::path& path, std::size_t maxEntries) const {
  const std::string what = "Could not list the folder";
  auto walk = ConfinedWalk::to(root, path, what, std::nullopt);
  if (!walk) return std::unexpected(walk.error());
  const int fd = ::openat(walk->folder(), walk->name().c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    if (ConfinedWalk::isLink(walk->folder(), walk->name())) {
      return ConfinedWalk::linkRefused(walk->path());
    }
    return failure(what, walk->path(), code);
  }
  DIR* directory = ::fdopendir(fd);  // owns fd from here on
  if (directory == nullptr) {
    const int code = errno;
    ::close(fd);
    return failure(what, walk->path(), code);
  }
  std::vector<std::string> names;
  while (names.size() < maxEntries) {
    errno = 0;
    const dirent* entry = ::readdir(directory);
    if (entry == nullptr) {
      const int code = errno;
      if (code != 0) {
        ::closedir(directory);
        return failure(what, walk->path(), code);
      }
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(directory);
  return names;
}

std::expected<bool, FileError> FileManager::removeBelow(const fs::path& root, const fs::path& path,
                                                        Entry entry) {
  const std::string what = "Could not remove";
  auto walk = ConfinedWalk::to(root, path, what, std::nullopt);
  if (!walk) {
    // A folder on the way that is missing means there is nothing to remove.
    if (walk.error().code == ENOENT) return false;
    return std::unexpected(walk.error());
  }
  struct stat info {};
  if (::fstatat(walk->folder(), walk->name().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return failure(what, walk->path(), errno);
  }
  if (S_ISLNK(info.st_mode)) return ConfinedWalk::linkRefused(walk->path());
  const bool folder = entry == Entry::emptyFolder;
  if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) {
    return failure(what, walk->path(), folder ? ENOTDIR : (S_ISDIR(info.st_mode) ? EISDIR : EPERM));
  }
  // unlinkat works on the entry itself; a non-empty folder fails with ENOTEMPTY (or EEXIST).
  if (::unlinkat(walk->folder(), walk->name().c_str(), folder ? AT_REMOVEDIR : 0) != 0) {
    return failure(what, walk->path(), errno == EEXIST ? ENOTEMPTY : errno);
  }
  return true;
}

std::expected<bool, FileError> FileManager::removeFile(const fs::path& path) {
  const std::string what = "Could not remove";
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return false;
    return failure(what, path, errno);
  }
  if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) {
    return failure(what, path, S_ISDIR(info.st_mode) ? EISDIR : EPERM);
  }
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return false;
    return failure(what, path, errno);
  }
  return true;
}

bool FileManager::isExecutableFile(const fs::path& path) const {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

bool FileManager::isTemporaryOf(std::string_view entry, std::string_view fileName) {
  // "." + fileName + "." + ten of [a-z0-9] + ".tmp", as writeAtomically names them.
  constexpr std::size_t kSuffix = 10;
  if (fileName.empty() || entry.size() != 1 + fileName.size() + 1 + kSuffix + 4) return false;
  if (!entry.starts_with('.') || entry.substr(1, fileName.size()) != fileName ||
      entry[1 + fileName.size()] != '.' || !entry.ends_with(".tmp")) {
    return false;
  }
  for (const char c : entry.substr(fileName.size() + 2, kSuffix)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::expected<std::vector<FileManager::Leftover>, FileError> FileManager::leftovers(
    const fs::path& file, std::chrono::seconds grace) const {
  return sweepFolderOf(file, grace, false);
}

std::expected<std::vector<FileManager::Leftover>, FileError> FileManager::leftoversBelow(
    const fs::path& root, const fs::path& file, std::chrono::seconds grace) const {
  return sweepFolderBelow(root, file, grace, false);
}

std::expected<std::vector<FileManager::Leftover>, FileError> FileManager::removeLeftovers(
    const fs::path& file, std::chrono::seconds grace) {
  return sweepFolderOf(file, grace, true);
}

std::expected<std::vector<FileManager::Leftover>, FileError> FileManager::removeLeftoversBelow(
    const fs::path& root, const fs::path& file, std::chrono::seconds grace) {
  return sweepFolderBelow(root, file, grace, true);
}

FileManager& FileManager::defaultManager() {
  static PosixFileManager manager;
  return manager;
}

}  // namespace browser_bridge
