#include "wire/UnixSocket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "browser_bridge/BridgePaths.hpp"
#include "support/Environment.hpp"
#include "support/Layout.hpp"
#include "support/TempDir.hpp"

namespace browser_bridge {
namespace {

using testing::TempDir;

// Socket paths must stay short, so these tests work in a folder directly under /tmp.
class ShortDir {
 public:
  ShortDir() {
    char name[] = "/tmp/us-XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~ShortDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& leaf) const { return (path_ / leaf).string(); }

 private:
  std::filesystem::path path_;
};

TEST(UnixSocket, AddressLimitCountsUtf8Bytes) {
  struct Case {
    std::string path;
    bool fits;
  };
  const std::string e = "\xc3\xa9";  // é, two bytes
  std::string multibyte103 = "/";
  while (multibyte103.size() + 2 <= 103) multibyte103 += e;
  while (multibyte103.size() < 103) multibyte103 += "x";
  const Case cases[] = {
      {"/" + std::string(102, 'a'), true},
      {"/" + std::string(103, 'a'), false},
      {multibyte103, true},
      {multibyte103 + e, false},
  };
  for (const auto& c : cases) {
    auto address = UnixSocket::address(c.path);
    EXPECT_EQ(address.has_value(), c.fits) << c.path.size();
    if (address) {
      EXPECT_EQ(address->sun_family, AF_UNIX);
      EXPECT_EQ(std::string(address->sun_path), c.path);
    } else {
      EXPECT_EQ(address.error(), UnixSocketError::pathTooLong(c.path));
    }
  }
}

// Paths that would not name a socket file: the empty path and a leading zero byte name abstract
// sockets (no file, no mode, open to every local user); a later zero byte cuts the path short.
TEST(UnixSocket, PathsThatAreNoFileAreRefused) {
  ShortDir dir;
  const std::string refused[] = {"", std::string("\0bridge", 7),
                                 dir / "s.sock" + std::string("\0x", 2)};
  const auto openDescriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  for (const auto& path : refused) {
    SCOPED_TRACE(::testing::PrintToString(path));
    EXPECT_EQ(UnixSocket::address(path).error(), UnixSocketError::system("bind", EINVAL));

    const auto before = openDescriptors();
    const auto listener = UnixSocket::listen(path);
    EXPECT_EQ(listener, std::unexpected(UnixSocketError::system("bind", EINVAL)));
    if (listener) ::close(*listener);
    EXPECT_EQ(openDescriptors(), before);

    // Even with somebody listening on the abstract name such an address would reach, no
    // connection is made.
    const int abstract = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(abstract, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    if (::bind(abstract, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      ASSERT_EQ(::listen(abstract, 1), 0);
    }
    const auto client = UnixSocket::connect(path);
    EXPECT_EQ(client, std::nullopt);
    if (client) ::close(*client);
    ::close(abstract);
  }
}

TEST(UnixSocket, ErrorDescriptionsNameCaseAndValues) {
  EXPECT_EQ(UnixSocketError::pathTooLong("/a/b").description(), R"(pathTooLong("/a/b"))");
  EXPECT_EQ(UnixSocketError::system("bind", 2).description(), R"(system("bind", 2))");
  EXPECT_NE(UnixSocketError::system("bind", 2), UnixSocketError::system("listen", 2));
}

TEST(UnixSocket, ListenReplacesStaleFileWithOwnerOnlySocket) {
  ShortDir dir;
  const std::string path = dir / "s.sock";
  {
    std::FILE* stale = std::fopen(path.c_str(), "w");
    ASSERT_NE(stale, nullptr);
    std::fclose(stale);
  }
  auto listener = UnixSocket::listen(path);
  ASSERT_TRUE(listener.has_value()) << listener.error().description();
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(::fcntl(*listener, F_GETFD) & FD_CLOEXEC);

  auto client = UnixSocket::connect(path);
  ASSERT_TRUE(client.has_value());
  EXPECT_TRUE(::fcntl(*client, F_GETFD) & FD_CLOEXEC);
  const int server = ::accept(*listener, nullptr, nullptr);
  ASSERT_GE(server, 0);

  // Reads return at most `max` bytes even when more wait, then the rest.
  ASSERT_TRUE(UnixSocket::writeAll(*client, "hello world"));
  EXPECT_EQ(UnixSocket::readChunk(server, 5), "hello");
  EXPECT_EQ(UnixSocket::readChunk(server, 64), " world");

  // End of stream gives nothing.
  ::close(*client);
  EXPECT_EQ(UnixSocket::readChunk(server, 64), std::nullopt);
  ::close(server);
  ::close(*listener);
}

// A listener whose backlog is full still counts as live: the look before a socket file is
// replaced must not wait for room in that backlog, which may never come.
TEST(UnixSocket, AListenerWithAFullBacklogIsLiveAndNeverWaitedFor) {
  ShortDir dir;
  const std::string path = dir / "busy.sock";
  const int busy = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(busy, 0);
  const auto address = UnixSocket::address(path);
  ASSERT_TRUE(address.has_value());
  ASSERT_EQ(::bind(busy, reinterpret_cast<const sockaddr*>(&*address), sizeof *address), 0);
  ASSERT_EQ(::listen(busy, 0), 0);
  // Connections that are never accepted, until the kernel refuses more.
  std::vector<int> waiting;
  bool full = false;
  while (!full && waiting.size() < 1024) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    waiting.push_back(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      full = true;
    }
  }
  ASSERT_TRUE(full);

  EXPECT_EQ(UnixSocket::listen(path).error(), UnixSocketError::system("bind", EADDRINUSE));
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode)) << "the live socket was replaced";

  for (const int fd : waiting) ::close(fd);
  ::close(busy);
}

TEST(UnixSocket, ListenAndConnectFailures) {
  ShortDir dir;
  EXPECT_EQ(UnixSocket::listen(dir / "missing/s.sock").error(),
            UnixSocketError::system("bind", ENOENT));
  const std::string tooLong = "/tmp/" + std::string(120, 'x');
  EXPECT_EQ(UnixSocket::listen(tooLong).error(), UnixSocketError::pathTooLong(tooLong));
  EXPECT_EQ(UnixSocket::connect(tooLong), std::nullopt);
  EXPECT_EQ(UnixSocket::connect(dir / "nobody.sock"), std::nullopt);
}

TEST(UnixSocket, WritingToAClosedPeerFailsWithoutSignal) {
  // Make sure SIGPIPE would kill the test if it were raised.
  std::signal(SIGPIPE, SIG_DFL);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_TRUE(UnixSocket::writeAll(pair[0], ""));
  ::close(pair[1]);
  EXPECT_FALSE(UnixSocket::writeAll(pair[0], "x"));
  ::close(pair[0]);

  // Non-sockets take plain writes.
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  EXPECT_TRUE(UnixSocket::writeAll(pipeEnds[1], "abc"));
  EXPECT_EQ(UnixSocket::readChunk(pipeEnds[0], 10), "abc");
  ::close(pipeEnds[0]);
  std::signal(SIGPIPE, SIG_IGN);  // a pipe without reader would signal on write
  EXPECT_FALSE(UnixSocket::writeAll(pipeEnds[1], "abc"));
  ::close(pipeEnds[1]);
}

TEST(UnixSocket, NonBlockingWriteThatWouldBlockFails) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  const std::string big(8 << 20, 'x');
  EXPECT_FALSE(UnixSocket::writeAll(pair[0], big));
  ::close(pair[0]);
  ::close(pair[1]);
}

using testing::ScopedVariable;

TEST(BridgePaths, LinuxDefaultSocketLivesInThePrivateRuntimeFolder) {
  testing::ScopedLayout layout(PlatformLayout::linuxDesktop);
  TempDir home;
  const auto runtime = home.makeDirectories("run");
  const auto open = home.makeDirectories("open");
  ::chmod(runtime.c_str(), 0700);
  ::chmod(open.c_str(), 0755);
  ScopedVariable config("XDG_CONFIG_HOME", home.path().c_str());
  const auto fallback = home.path() / "Velto" / "browser.sock";
  struct Case {
    std::optional<std::string> runtimeDir;  // nothing: unset
    std::filesystem::path expected;
  };
  const std::string dotted = (home / "run" / ".." / "run").string();
  const Case cases[] = {
      {runtime.string(), runtime / "velto" / "browser.sock"},
      {dotted, std::filesystem::path(dotted) / "velto" / "browser.sock"},
      {std::nullopt, fallback},
      {"", fallback},
      {"run", fallback},                        // relative
      {open.string(), fallback},                // others may enter
      {(home / "missing").string(), fallback},  // no such folder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runtimeDir.value_or("(unset)"));
    ScopedVariable variable("XDG_RUNTIME_DIR", c.runtimeDir ? c.runtimeDir->c_str() : nullptr);
    EXPECT_EQ(BridgePaths::defaultSocketPath(), c.expected);
  }
}

TEST(BridgePaths, DefaultSocketPathAndHelper) {
  testing::ScopedLayout layout(PlatformLayout::macos);
  TempDir home;
  const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = oldConfig ? oldConfig : "";
  ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
  EXPECT_EQ(BridgePaths::defaultSocketPath(), home.path() / "Velto" / "browser.sock");
  ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  ::setenv("HOME", home.path().c_str(), 1);
  EXPECT_EQ(BridgePaths::defaultSocketPath(), home.path() / ".config" / "Velto" / "browser.sock");
  if (oldConfig) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  EXPECT_FALSE(std::filesystem::exists(home.path() / "Velto"));

  EXPECT_EQ(BridgePaths::helper("/Applications/Velto.app"),
            "/Applications/Velto.app/Contents/Helpers/VeltoBridge");
}

}  // namespace
}  // namespace browser_bridge
