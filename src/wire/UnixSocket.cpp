#include "wire/UnixSocket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace browser_bridge {
namespace {

// A new stream socket, close-on-exec from birth so no child started meanwhile inherits it.
int newSocket() {
  return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  out.append(text);
  out.push_back('"');
  return out;
}

// Whether a server accepts connections at `address` right now. The probe never waits: a server
// whose backlog is full would hold a blocking connect until it goes away.
bool answers(const sockaddr_un& address) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return false;
  int result;
  do {
    result = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(sockaddr_un));
  } while (result != 0 && errno == EINTR);
  // A full backlog (EAGAIN) also means somebody is listening.
  const bool live = result == 0 || errno == EAGAIN || errno == EINPROGRESS;
  ::close(probe);
  return live;
}

}  // namespace

std::string UnixSocketError::description() const {
  if (kind == Kind::pathTooLong) return "pathTooLong(" + quoteText(path) + ")";
  return "system(" + quoteText(call) + ", " + std::to_string(code) + ")";
}

std::expected<sockaddr_un, UnixSocketError> UnixSocket::address(std::string_view path) {
  if (path.size() > maxPathBytes)
    return std::unexpected(UnixSocketError::pathTooLong(std::string(path)));
  // An empty path, or one starting with a zero byte, would name an abstract socket: no file, so
  // no 0600 mode, open to every local user. A zero byte further on would cut the path short.
  // The kernel itself answers a malformed address with EINVAL.
  if (path.empty() || path.find('\0') != std::string_view::npos)
    return std::unexpected(UnixSocketError::system("bind", EINVAL));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

std::expected<int, UnixSocketError> UnixSocket::listen(std::string_view path) {
  auto addr = address(path);
  if (!addr) return std::unexpected(addr.error());
  const int fd = newSocket();
  if (fd < 0) return std::unexpected(UnixSocketError::system("socket", errno));
  const std::string pathText(path);
  // The mode is the socket's before bind makes its file, so the file is 0600 from its first
  // moment and no chmod by name follows, which could fail after the file is there and leave it
  // open to the group or others.
  if (::fchmod(fd, 0600) != 0) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(UnixSocketError::system("fchmod", code));
  }
  int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un));
  int error = bound != 0 ? errno : 0;
  if (bound != 0 && error == EADDRINUSE && !answers(*addr)) {
    // Only a file where nothing answers is cleared away: a socket left by a process that has
    // ended, or something that is no socket. A live socket belongs to a running application,
    // which must keep it.
    ::unlink(pathText.c_str());
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un));
    error = bound != 0 ? errno : 0;
  }
  if (bound != 0) {
    ::close(fd);
    return std::unexpected(UnixSocketError::system("bind", error));
  }
  if (::listen(fd, 16) != 0) {
    error = errno;
    // The file was made by the bind above, in a folder of the user's own: nobody will ever answer
    // there, so it goes too.
    ::unlink(pathText.c_str());
    ::close(fd);
    return std::unexpected(UnixSocketError::system("listen", error));
  }
  return fd;
}

std::optional<int> UnixSocket::connect(std::string_view path) {
  auto addr = address(path);
  if (!addr) return std::nullopt;
  const int fd = newSocket();
  if (fd < 0) return std::nullopt;
  int result;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un));
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return fd;
}

bool UnixSocket::writeAll(int fd, std::string_view bytes) {
  const char* next = bytes.data();
  std::size_t left = bytes.size();
  bool isSocket = true;
  while (left > 0) {
    // send() with MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE; descriptors that
    // are not sockets (pipes, files) take plain write().
    const ssize_t n = isSocket ? ::send(fd, next, left, MSG_NOSIGNAL) : ::write(fd, next, left);
    if (n >= 0) {
      next += n;
      left -= static_cast<std::size_t>(n);
    } else if (errno == EINTR) {
      continue;
    } else if (errno == ENOTSOCK && isSocket) {
      isSocket = false;
    } else {
      return false;
    }
  }
  return true;
}

std::optional<std::size_t> UnixSocket::readChunk(int fd, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

std::optional<Bytes> UnixSocket::readChunk(int fd, std::size_t max) {
  Bytes bytes(max, '\0');
  const auto n = readChunk(fd, std::span<char>(bytes.data(), bytes.size()));
  if (!n) return std::nullopt;
  bytes.resize(*n);
  return bytes;
}

}  // namespace browser_bridge
