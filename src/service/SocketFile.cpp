/*
 * Names a Unix socket file by device and inode, so that it is unlinked later only while the path
 * still leads to that same file, and vets the folder it goes into. No state is kept between calls:
 * the caller holds the identity from at() and hands it back to removeIfOurs().
 */
#include "service/SocketFile.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace browser_bridge::socket_file {

std::optional<Identity> at(const std::filesystem::path& path) {
  // lstat does not follow a symbolic link, so a link counts as no socket even when it points to
  // one.
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
  return Identity{info.st_dev, info.st_ino};
}

void removeIfOurs(const std::filesystem::path& path, const std::optional<Identity>& identity) {
  if (!identity) return;
  const auto now = at(path);
  if (now && now->device == identity->device && now->inode == identity->inode) {
    ::unlink(path.c_str());
  }
}

std::expected<void, FileError> checkFolder(const std::filesystem::path& folder) {
  struct stat info{};
  if (::stat(folder.c_str(), &info) != 0) {
    // Saved first, because building the message may change errno.
    const int code = errno;
    return std::unexpected(FileError{folder, code,
                                     "Could not check the folder \xE2\x80\x9C" + folder.string() +
                                         "\xE2\x80\x9D: " + std::system_category().message(code)});
  }
  const bool foreign = info.st_uid != ::geteuid() && info.st_uid != 0;
  // With an accepted owner, mode 01777 passes for its sticky bit, while 0777 and 0770 are refused.
  const bool shared = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0;
  if (!foreign && !shared) return {};
  return std::unexpected(FileError{folder, EPERM,
                                   "The folder \xE2\x80\x9C" + folder.string() +
                                       "\xE2\x80\x9D is " +
                                       (foreign ? std::string("owned by another user")
                                                : std::string("writable by other users")) +
                                       ", so a socket there is not safe"});
}

std::expected<void, FileError> prepareFolder(const std::filesystem::path& path,
                                             FileManager& fileManager) {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    if (auto created = fileManager.createDirectory(parent, true, 0700); !created) {
      return std::unexpected(created.error());
    }
  }
  // A bare file name has an empty parent: the socket goes into the current folder, so that one is
  // checked.
  return checkFolder(parent.empty() ? std::filesystem::path(".") : parent);
}

}  // namespace browser_bridge::socket_file
