#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser_bridge/Bytes.hpp"

namespace browser_bridge {

// A failed file-system call: the path concerned, the system's error number (0 when there is
// none) and a sentence for people that names the path and the system's reason, for example
// "Could not create the folder “/x/NativeMessagingHosts”: File exists".
struct FileError {
  std::filesystem::path path;
  int code = 0;
  std::string message;

  // The text shown to people and logged ("localized description").
  const std::string& localizedDescription() const { return message; }

  bool operator==(const FileError&) const = default;
};

// Every file-system call of the browser integration and the Safari handler goes through this
// seam, so that callers can pass a fake that fails on demand. The default instance works on the
// real file system with POSIX calls. Implementations must be safe to call from several threads
// at once; none keeps state between calls.
class FileManager {
 public:
  virtual ~FileManager() = default;

  // The process-wide POSIX implementation. Lives for the whole process.
  static FileManager& defaultManager();

  // Whether something exists at `path` (links followed). When it does and `isDirectory` is given,
  // it is set to whether that is a directory.
  virtual bool fileExists(const std::filesystem::path& path, bool* isDirectory = nullptr) const = 0;

  // The whole content of the regular file at `path`, or nothing when it cannot be read (missing,
  // no permission, a directory, larger than `maxBytes`). A file whose size is over `maxBytes` is
  // not read at all, and no more than `maxBytes` plus one bytes are read of one that grows.
  virtual std::optional<Bytes> contents(const std::filesystem::path& path,
                                        std::size_t maxBytes = SIZE_MAX) const = 0;

  // The names of the entries of the directory at `path` ("." and ".." left out), in the order
  // the system lists them.
  virtual std::expected<std::vector<std::string>, FileError> contentsOfDirectory(
      const std::filesystem::path& path) const = 0;

  // Creates the directory at `path`; with `withIntermediateDirectories` also every missing
  // parent, and an existing directory is then no error. New directories get `mode` (less the
  // process umask).
  virtual std::expected<void, FileError> createDirectory(const std::filesystem::path& path,
                                                         bool withIntermediateDirectories,
                                                         mode_t mode = 0777) = 0;

  // Replaces the file at `path` with `bytes` in one step: a temporary file in the same folder is
  // written, flushed to disk and renamed over the target. The new file gets `mode` (less the
  // process umask), so a program arrives executable. On failure the previous file is left as it
  // was and no temporary file remains.
  virtual std::expected<void, FileError> writeAtomically(const std::filesystem::path& path,
                                                         std::string_view bytes,
                                                         mode_t mode = 0666) = 0;

  // Removes the regular file or the symbolic link at `path` (the link itself, never what it
  // names). Gives true when it was removed, false when nothing was there; a folder (EISDIR) or
  // anything else there fails the call and stays. The default works on the real file system.
  virtual std::expected<bool, FileError> removeFile(const std::filesystem::path& path);

  // Whether `path` is a regular file (links followed) that this process may execute. The default
  // asks the system.
  virtual bool isExecutableFile(const std::filesystem::path& path) const;

  // Folders that a less trusted party can change: a sandboxed browser's own folders, where a
  // compromised browser may plant a symbolic link to lead a write out of its sandbox. The calls
  // below never follow a link under `root`: `root` itself is opened as given (it is trusted: the
  // other party cannot replace that entry), each folder below it is opened from the one above
  // with O_NOFOLLOW, and a link met on the way, or at `path` itself, makes the call fail with
  // ELOOP and a message that names the link. The link is left where it is. `path` must lie
  // strictly below `root` without "." or ".." components, else the call fails with EINVAL. The
  // default implementations work on the real file system through descriptors; a fake may
  // override them to fail on demand.

  // Creates the folder at `path` and every missing folder between `root` and it, each with `mode`
  // (less the umask); an existing folder is no error.
  virtual std::expected<void, FileError> createDirectoryBelow(const std::filesystem::path& root,
                                                              const std::filesystem::path& path,
                                                              mode_t mode = 0777);

  // writeAtomically for a file below `root`: the temporary file is created in the file's folder
  // (O_CREAT|O_EXCL|O_NOFOLLOW) and renamed over `path` within that folder. A link at `path`
  // fails the call (ELOOP) and stays.
  virtual std::expected<void, FileError> writeAtomicallyBelow(const std::filesystem::path& root,
                                                              const std::filesystem::path& path,
                                                              std::string_view bytes,
                                                              mode_t mode = 0666);

  // The content of the regular file at `path` below `root` (nothing for a link, anything but a
  // regular file, a failure or more than `maxBytes`, read as contents() reads). When `executable`
  // is given it is set to whether the file's mode lets this process execute it.
  virtual std::optional<Bytes> contentsBelow(const std::filesystem::path& root,
                                             const std::filesystem::path& path,
                                             std::size_t maxBytes = SIZE_MAX,
                                             bool* executable = nullptr) const;

  // The names of at most `maxEntries` entries of the folder at `path` below `root` ("." and ".."
  // left out and not counted), in the order the system lists them. The folder is read entry by
  // entry and no further than that: the cost stays the same whatever number of entries it holds.
  // The folder itself is opened without following a link, like every folder on the way.
  virtual std::expected<std::vector<std::string>, FileError> listBelow(
      const std::filesystem::path& root, const std::filesystem::path& path,
      std::size_t maxEntries) const;

  // What removeBelow may take away.
  enum class Entry { regularFile, emptyFolder };

  // Removes the regular file (`regularFile`) or the empty folder (`emptyFolder`) at `path` below
  // `root`. Gives true when it was removed, false when nothing was there (also when a folder on
  // the way is missing). A link, an entry of another type (EISDIR for a folder where a file was
  // asked, ENOTDIR the other way round) or a folder that is not empty (ENOTEMPTY) fails the call
  // and stays.
  virtual std::expected<bool, FileError> removeBelow(const std::filesystem::path& root,
                                                     const std::filesystem::path& path,
                                                     Entry entry);

  // Temporary files. writeAtomically and writeAtomicallyBelow write into "." + the file's name +
  // "." + ten lower-case letters or digits + ".tmp" in the file's folder, then rename it over the
  // file. A process that ends in between (killed, out of power) leaves that temporary file
  // behind; nothing else ever removes it, so whoever writes the file clears them.

  // Whether `entry` (a name, no folder) is a temporary file of a write of `fileName`.
  static bool isTemporaryOf(std::string_view entry, std::string_view fileName);

  // How long a temporary file must have stood unchanged (its modification time) before it counts
  // as left over: a write in progress in another process is never taken for one.
  static constexpr std::chrono::seconds leftoverGrace{60};

  // A temporary file left by an earlier write.
  struct Leftover {
    std::filesystem::path path;
    std::uintmax_t bytes = 0;

    bool operator==(const Leftover&) const = default;
  };

  // The temporary files of `file` in its folder that are regular files (a link or anything else
  // of that name is not ours, and is never followed) last changed more than `grace` ago, in
  // listing order. A missing folder has none. The folder itself is opened as given (links
  // followed): use it for folders of the user's own. The default works on the real file system.
  virtual std::expected<std::vector<Leftover>, FileError> leftovers(
      const std::filesystem::path& file, std::chrono::seconds grace = leftoverGrace) const;

  // The same for a `file` below `root` (a folder a sandbox controls): the folder is reached as
  // the *Below calls reach it, never through a link, and at most `maxLeftoverEntries` of its
  // entries are looked at, so a planted flood of names costs a bounded walk.
  virtual std::expected<std::vector<Leftover>, FileError> leftoversBelow(
      const std::filesystem::path& root, const std::filesystem::path& file,
      std::chrono::seconds grace = leftoverGrace) const;
  static constexpr std::size_t maxLeftoverEntries = 4096;

  // Removes what leftovers() and leftoversBelow() find, each entry with unlinkat in its folder
  // (the entry itself, never what a link names), and gives those removed. An entry that went
  // meanwhile is no error; the first other failure ends the call.
  virtual std::expected<std::vector<Leftover>, FileError> removeLeftovers(
      const std::filesystem::path& file, std::chrono::seconds grace = leftoverGrace);
  virtual std::expected<std::vector<Leftover>, FileError> removeLeftoversBelow(
      const std::filesystem::path& root, const std::filesystem::path& file,
      std::chrono::seconds grace = leftoverGrace);

  // The user's Application Support directory: $XDG_CONFIG_HOME when it is an absolute path, else
  // $HOME/.config (HOME from the environment, else the password database). Nothing is created.
  virtual std::filesystem::path applicationSupportDirectory() const = 0;

  // The container shared by the members of application group `groupIdentifier`:
  // $XDG_DATA_HOME (else $HOME/.local/share) /group-containers/<group id>; nothing when that
  // folder does not exist or the identifier could leave the group-containers folder.
  virtual std::optional<std::filesystem::path> containerURL(
      std::string_view groupIdentifier) const = 0;
};

}  // namespace browser_bridge
