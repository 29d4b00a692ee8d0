#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>

#include "browser_bridge/FileManager.hpp"

namespace browser_bridge {

// The socket file the server listens at, and the folder that holds it. Owns nothing; used by the
// server's start() and stop() on any thread.
namespace socket_file {

// The socket file's device and inode, as made by listen.
struct Identity {
  dev_t device;
  ino_t inode;
};

// The identity of the socket at `path`, or nothing when no socket is there.
std::optional<Identity> at(const std::filesystem::path& path);

// Removes the socket file at `path` only while it is still the one `identity` names: another
// application may have taken the path since (after this one's socket was removed by hand).
void removeIfOurs(const std::filesystem::path& path, const std::optional<Identity>& identity);

// Refuses a socket in a folder that another user owns, or that others may write (without the
// sticky bit that keeps them from removing or replacing our entries): it could be replaced or
// watched there. The error says which.
std::expected<void, FileError> checkFolder(const std::filesystem::path& folder);

// Makes the folder of the socket at `path` with any missing parents (mode 0700 for what is made
// here) if it is missing, and checks that it is safe to listen in (checkFolder).
std::expected<void, FileError> prepareFolder(const std::filesystem::path& path,
                                             FileManager& fileManager);

}  // namespace socket_file
}  // namespace browser_bridge
