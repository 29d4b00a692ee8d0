#pragma once

#include <sys/un.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "browser_bridge/Bytes.hpp"

namespace browser_bridge {

// Why a socket could not be set up.
struct UnixSocketError {
  enum class Kind { pathTooLong, system };

  Kind kind = Kind::system;
  std::string path;  // pathTooLong: the whole path
  std::string call;  // system: the failed call, "socket", "fchmod", "bind" or "listen"
  int code = 0;      // system: errno right after the failure

  static UnixSocketError pathTooLong(std::string path) {
    return {Kind::pathTooLong, std::move(path), {}, 0};
  }
  static UnixSocketError system(std::string call, int code) {
    return {Kind::system, {}, std::move(call), code};
  }

  // The case name and its values: `pathTooLong("/a/b")`, `system("bind", 2)`.
  std::string description() const;

  bool operator==(const UnixSocketError&) const = default;
};

// Thin, stateless layer over the system's Unix-domain stream sockets, shared by the helper and the
// application. Every descriptor it creates is close-on-exec, and no write through it ever raises
// SIGPIPE. Safe to call from any thread; callers own the descriptors and must not close one while
// another thread is inside writeAll or readChunk on it.
namespace UnixSocket {

// The longest socket path in UTF-8 bytes.
inline constexpr std::size_t maxPathBytes = 103;

// The address for `path`, or pathTooLong when it has more than 103 bytes. An empty path or one
// holding a zero byte fails with system("bind", EINVAL): it would name an abstract socket (no
// file, no mode) or another file, never the one asked for.
std::expected<sockaddr_un, UnixSocketError> address(std::string_view path);

// A blocking listening socket at `path` with a backlog of 16, the socket file with mode 0600 from
// its first moment (set on the socket before bind).
// A file already at the path is removed first only when nothing answers there (a socket left by
// a process that ended, or anything that is not a socket); a socket that accepts connections
// belongs to a running application and stays: the call then fails with system("bind",
// EADDRINUSE). Whether something answers is asked without waiting, so a listener whose backlog
// is full counts as live at once. Fails with pathTooLong or
// system("socket" | "fchmod" | "bind" | "listen", errno), and with system("bind", EINVAL) for an
// empty path (see address), before any descriptor is made; no descriptor leaks on failure, and a
// listen that fails takes away the file its bind made. The socket's folder must exist.
std::expected<int, UnixSocketError> listen(std::string_view path);

// A blocking socket connected to `path`, or nothing when no connection could be made (for any
// reason: no file, nobody listening, no permission, path too long, empty path).
std::optional<int> connect(std::string_view path);

// Writes every byte of `bytes` to `fd`, retrying after EINTR. True when all went out; false on
// any other error (EAGAIN on a non-blocking descriptor, EPIPE on a closed peer), after which a
// prefix may have been written. Empty bytes give true without any call.
bool writeAll(int fd, std::string_view bytes);

// One read of at most `max` bytes, retrying after EINTR: the bytes read (1 to max), or nothing at
// end of stream or on error (including EAGAIN). Blocks on a blocking descriptor with no data.
std::optional<Bytes> readChunk(int fd, std::size_t max);

// The same into the caller's buffer: the count read (at least 1), or nothing at end of stream or
// on error.
std::optional<std::size_t> readChunk(int fd, std::span<char> buffer);

}  // namespace UnixSocket

}  // namespace browser_bridge
