#include "service/BridgeSocketServer.hpp"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.hpp"

namespace browser_bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ID = BridgeSocketServer::ConnectionID;
using testing::TempDir;

constexpr auto deadline = 10s;

// One callback as the server made it.
struct Event {
  enum class Kind { open, line, close };
  Kind kind;
  ID id;
  Bytes bytes;
  bool operator==(const Event&) const = default;
};

Event opened(ID id) {
  return {Event::Kind::open, id, {}};
}
Event line(ID id, Bytes bytes) {
  return {Event::Kind::line, id, std::move(bytes)};
}
Event closed(ID id) {
  return {Event::Kind::close, id, {}};
}

void PrintTo(const Event& event, std::ostream* out) {
  static const char* const names[] = {"open", "line", "close"};
  *out << names[static_cast<int>(event.kind)] << "(" << event.id;
  if (event.kind == Event::Kind::line) {
    *out << ", "
         << (event.bytes.size() <= 40 ? event.bytes
                                      : std::to_string(event.bytes.size()) + " bytes");
  }
  *out << ")";
}

// Records the server's callbacks from its thread and lets the test wait for them.
class Recorder {
 public:
  void attach(BridgeSocketServer& server) {
    server.onOpen = [this](ID id) {
      std::function<void(ID)> hook;
      {
        std::lock_guard lock(mutex_);
        hook = beforeOpen_;
      }
      if (hook) hook(id);
      add(opened(id));
    };
    server.onLine = [this](ID id, Bytes bytes) { add(line(id, std::move(bytes))); };
    server.onClose = [this](ID id) { add(closed(id)); };
  }

  // Records the same events as they come a turn at a time through onEvents instead.
  void attachTurns(BridgeSocketServer& server) {
    using Kind = BridgeSocketServer::Event::Kind;
    server.onEvents = [this](BridgeSocketServer::Events events) {
      for (const auto& event : events) {
        if (event.kind == Kind::opened) add(opened(event.id));
        if (event.kind == Kind::closed) add(closed(event.id));
        for (std::size_t i = 0; event.kind == Kind::lines && i < event.lines.size(); ++i) {
          add(line(event.lines.id(i), Bytes(event.lines.line(i))));
        }
      }
    };
  }

  // Runs `hook` on the server's thread at the start of every later onOpen.
  void setBeforeOpen(std::function<void(ID)> hook) {
    std::lock_guard lock(mutex_);
    beforeOpen_ = std::move(hook);
  }

  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // The events about connection `id`.
  std::vector<Event> eventsOf(ID id) {
    std::vector<Event> out;
    for (Event& event : events()) {
      if (event.id == id) out.push_back(std::move(event));
    }
    return out;
  }

  // The ids of the events of `kind`, in order.
  std::vector<ID> ids(Event::Kind kind) {
    std::vector<ID> out;
    for (const Event& event : events()) {
      if (event.kind == kind) out.push_back(event.id);
    }
    return out;
  }

  // Waits until `count` events of `kind` have arrived; false when the deadline passed first.
  bool waitFor(Event::Kind kind, std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] {
      std::size_t seen = 0;
      for (const Event& event : events_) seen += event.kind == kind;
      return seen >= count;
    });
  }

  bool waitFor(const Event& wanted) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] {
      return std::find(events_.begin(), events_.end(), wanted) != events_.end();
    });
  }

 private:
  void add(Event event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::function<void(ID)> beforeOpen_;
};

// A helper's end of a connection: a blocking socket.
class Peer {
 public:
  explicit Peer(const fs::path& path) : fd_(UnixSocket::connect(path.string()).value_or(-1)) {}
  ~Peer() { close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool write(std::string_view bytes) { return UnixSocket::writeAll(fd_, bytes); }

  // Up to `count` bytes: fewer only at end of stream or when the deadline passes.
  std::string read(std::size_t count) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (out.size() < count && waitReadable(end)) {
      auto chunk = UnixSocket::readChunk(fd_, count - out.size());
      if (!chunk) break;
      out += *chunk;
    }
    return out;
  }

  // Whether the server closed the connection (end of stream or reset) before the deadline.
  bool seesEnd() {
    const auto end = std::chrono::steady_clock::now() + deadline;
    char byte;
    while (waitReadable(end)) {
      const ssize_t n = ::read(fd_, &byte, 1);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      if (n < 0 && errno != EINTR) return false;
    }
    return false;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool waitReadable(std::chrono::steady_clock::time_point end) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd entry{fd_, POLLIN, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
    }
  }

  int fd_;
};

mode_t modeOf(const fs::path& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode;
}

std::size_t openDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A server at <temp>/run/bridge.sock, started, with its callbacks recorded.
class BridgeSocketServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<BridgeSocketServer>(socketPath.string());
    recorder.attach(*server);
    ASSERT_TRUE(server->start().has_value());
  }

  // Connects a peer and waits for the server's onOpen; gives the id it got.
  ID connect(std::unique_ptr<Peer>& peer) {
    const std::size_t before = recorder.ids(Event::Kind::open).size();
    peer = std::make_unique<Peer>(socketPath);
    EXPECT_TRUE(peer->connected());
    EXPECT_TRUE(recorder.waitFor(Event::Kind::open, before + 1));
    const auto ids = recorder.ids(Event::Kind::open);
    return ids.size() > before ? ids[before] : -1;
  }

  TempDir dir;
  fs::path socketPath = dir / "run" / "bridge.sock";
  Recorder recorder;  // outlives the server, whose callbacks it holds
  std::unique_ptr<BridgeSocketServer> server;
};

TEST_F(BridgeSocketServerTest, IdsCountFromOneAndAreNeverReused) {
  std::unique_ptr<Peer> a, b, c, d;
  EXPECT_EQ(connect(a), 1);
  EXPECT_EQ(connect(b), 2);
  a->close();
  ASSERT_TRUE(recorder.waitFor(closed(1)));
  EXPECT_EQ(connect(c), 3);

  server->stop();
  ASSERT_TRUE(server->start().has_value());
  EXPECT_EQ(connect(d), 4);
}

TEST_F(BridgeSocketServerTest, ConnectionsPendingTogetherAreAllAccepted) {
  // Hold the server's thread inside the first onOpen while two more helpers connect, so that
  // both wait in the listener's backlog for the same readiness event.
  std::promise<void> entered, release;
  auto releasing = release.get_future().share();
  recorder.setBeforeOpen([&](ID id) {
    if (id != 1) return;
    entered.set_value();
    releasing.wait_for(deadline);
  });
  Peer a(socketPath);
  ASSERT_EQ(entered.get_future().wait_for(deadline), std::future_status::ready);
  Peer b(socketPath), c(socketPath);
  ASSERT_TRUE(b.connected() && c.connected());
  release.set_value();

  ASSERT_TRUE(recorder.waitFor(Event::Kind::open, 3));
  EXPECT_EQ(recorder.events(), (std::vector<Event>{opened(1), opened(2), opened(3)}));
  EXPECT_EQ(server->connectionCount(), 3u);
}

TEST_F(BridgeSocketServerTest, SplitsWhatArrivesIntoLines) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::vector<Bytes> lines;
  };
  const Case cases[] = {
      {"two lines in one write",
       {"{\"t\":\"a\"}\n{\"t\":\"b\"}\n"},
       {"{\"t\":\"a\"}", "{\"t\":\"b\"}"}},
      {"one line over three writes", {"{\"t\":", "\"tap\"", "}\n"}, {"{\"t\":\"tap\"}"}},
      {"carriage returns and empty lines", {"x\r\n\r\n\n", "y\r\r\n"}, {"x", "y\r"}},
      {"unfinished last line is dropped at the end", {"whole\nhalf"}, {"whole"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Peer> peer;
    const ID id = connect(peer);
    for (const std::string& bytes : c.writes) {
      ASSERT_TRUE(peer->write(bytes));
      std::this_thread::sleep_for(20ms);  // lets each write arrive as its own read
    }
    peer->close();
    ASSERT_TRUE(recorder.waitFor(closed(id)));
    std::vector<Event> expected{opened(id)};
    for (const Bytes& bytes : c.lines) expected.push_back(line(id, bytes));
    expected.push_back(closed(id));
    EXPECT_EQ(recorder.eventsOf(id), expected);
  }
}

TEST_F(BridgeSocketServerTest, SendWritesOneLineFeedPerMessageInOrder) {
  std::unique_ptr<Peer> peer;
  const ID id = connect(peer);
  server->send("{\"t\":\"app\"}", id);
  server->send("second", id);
  const std::string expected = "{\"t\":\"app\"}\nsecond\n";
  EXPECT_EQ(peer->read(expected.size()), expected);
}

TEST_F(BridgeSocketServerTest, PeerClosingGivesOneCloseAndLaterSendsDoNothing) {
  std::unique_ptr<Peer> peer, other;
  const ID id = connect(peer);
  const ID otherID = connect(other);
  peer->close();
  ASSERT_TRUE(recorder.waitFor(closed(id)));
  server->send("late", id);
  server->send("late", id);
  server->send("alive", otherID);
  EXPECT_EQ(other->read(6), "alive\n");
  EXPECT_EQ(server->connectionCount(), 1u);
  EXPECT_EQ(recorder.eventsOf(id), (std::vector<Event>{opened(id), closed(id)}));
}

TEST_F(BridgeSocketServerTest, UnterminatedRunOverTheLimitDropsOnlyThatPeer) {
  std::unique_ptr<Peer> bystander;
  const ID bystanderID = connect(bystander);
  struct Case {
    std::size_t runBytes;
    bool dropped;
  };
  for (const Case c : {Case{1'048'576, false}, Case{1'048'577, true}}) {
    SCOPED_TRACE(c.runBytes);
    std::unique_ptr<Peer> flooder;
    const ID id = connect(flooder);
    flooder->write(Bytes(c.runBytes, 'x'));  // may fail when the server drops the peer early
    if (c.dropped) {
      ASSERT_TRUE(recorder.waitFor(closed(id)));
      EXPECT_TRUE(flooder->seesEnd());
      EXPECT_EQ(recorder.eventsOf(id), (std::vector<Event>{opened(id), closed(id)}));
    } else {
      ASSERT_TRUE(flooder->write("\n"));
      ASSERT_TRUE(recorder.waitFor(line(id, Bytes(c.runBytes, 'x'))));
      EXPECT_EQ(recorder.eventsOf(id).size(), 2u);
    }
  }
  ASSERT_TRUE(bystander->write("still here\n"));
  EXPECT_TRUE(recorder.waitFor(line(bystanderID, "still here")));
  EXPECT_EQ(recorder.eventsOf(bystanderID).size(), 2u);
}

TEST_F(BridgeSocketServerTest, PeerThatNeverReadsIsDroppedWithoutBlockingOthers) {
  std::unique_ptr<Peer> stalled, reader;
  const ID stalledID = connect(stalled);
  const ID readerID = connect(reader);
  // Far more than any socket buffer holds; the peer reads none of it.
  for (int i = 0; i < 32; ++i) server->send(Bytes(256 * 1024, 'x'), stalledID);
  ASSERT_TRUE(recorder.waitFor(closed(stalledID)));
  server->send("served", readerID);
  EXPECT_EQ(reader->read(7), "served\n");
  EXPECT_EQ(server->connectionCount(), 1u);
}

TEST_F(BridgeSocketServerTest, AcceptsAgainOnceDescriptorsAreAvailable) {
#if defined(__clang__) && defined(__has_feature)
#if __has_feature(address_sanitizer)
  // clang's sanitizer runtime needs a spare descriptor (a pipe) to check memory before its
  // dynamic-type checks, and reports false errors when none is left.
  GTEST_SKIP() << "needs a process whose sanitizer runtime can do without descriptors";
#endif
#endif
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Every descriptor number below the lowest free one is taken: allow just that one, which the
  // helper's socket takes, so that the server's accept runs out of descriptors.
  const int lowestFree = ::dup(2);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  Peer peer(socketPath);
  std::this_thread::sleep_for(100ms);  // gives the server time to fail accepting
  const auto whileTight = recorder.events();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_TRUE(peer.connected());
  EXPECT_TRUE(whileTight.empty());
  EXPECT_TRUE(recorder.waitFor(opened(1)));
}

TEST_F(BridgeSocketServerTest, StopClosesEveryConnectionAndRemovesTheSocketFile) {
  std::unique_ptr<Peer> peers[3];
  for (auto& peer : peers) connect(peer);
  ASSERT_TRUE(fs::exists(socketPath));

  server->stop();
  const auto closedIDs = recorder.ids(Event::Kind::close);
  EXPECT_EQ(std::set<ID>(closedIDs.begin(), closedIDs.end()), (std::set<ID>{1, 2, 3}));
  EXPECT_EQ(closedIDs.size(), 3u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(socketPath)));
  EXPECT_EQ(server->connectionCount(), 0u);
  for (auto& peer : peers) EXPECT_TRUE(peer->seesEnd());
  EXPECT_FALSE(Peer(socketPath).connected());

  server->stop();  // harmless when not listening
  EXPECT_EQ(recorder.ids(Event::Kind::close).size(), 3u);
}

TEST_F(BridgeSocketServerTest, DestroyingAListeningServerClosesEveryConnection) {
  std::unique_ptr<Peer> a, b;
  connect(a);
  connect(b);
  server.reset();
  const auto closedIDs = recorder.ids(Event::Kind::close);
  EXPECT_EQ(std::set<ID>(closedIDs.begin(), closedIDs.end()), (std::set<ID>{1, 2}));
  EXPECT_EQ(recorder.events().size(), 4u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(socketPath)));
  EXPECT_TRUE(a->seesEnd());
  EXPECT_TRUE(b->seesEnd());
}

// Handed over a turn at a time, the events keep the order of the separate callbacks: each
// connection's open before its lines, its lines in order, its close last and nothing after, and
// stop() returns only once every close has been handed on.
TEST(BridgeSocketServerTurns, EventsKeepTheirOrderAndStopHandsOnEveryClose) {
  TempDir dir;
  Recorder recorder;
  BridgeSocketServer server((dir / "bridge.sock").string());
  recorder.attachTurns(server);
  ASSERT_TRUE(server.start().has_value());
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 3; ++i) peers.push_back(std::make_unique<Peer>(dir / "bridge.sock"));
  ASSERT_TRUE(recorder.waitFor(Event::Kind::open, 3));
  const auto ids = recorder.ids(Event::Kind::open);
  ASSERT_TRUE(peers[0]->write("a1\na2\n"));
  peers[0]->close();  // right after its last write, as a helper does
  ASSERT_TRUE(peers[1]->write("b1\nb2\nb3\n"));
  ASSERT_TRUE(recorder.waitFor(closed(ids[0])));
  ASSERT_TRUE(recorder.waitFor(line(ids[1], "b3")));

  server.stop();
  EXPECT_EQ(recorder.ids(Event::Kind::close).size(), 3u) << "every close before stop() returns";
  const std::vector<std::vector<Event>> expected = {
      {opened(ids[0]), line(ids[0], "a1"), line(ids[0], "a2"), closed(ids[0])},
      {opened(ids[1]), line(ids[1], "b1"), line(ids[1], "b2"), line(ids[1], "b3"), closed(ids[1])},
      {opened(ids[2]), closed(ids[2])},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(recorder.eventsOf(ids[i]), expected[i]) << "connection " << ids[i];
  }
}

TEST(BridgeSocketServerStart, CreatesTheMissingFolderChainAndAPrivateSocket) {
  TempDir dir;
  const fs::path existing = dir.makeDirectories("app");
  fs::permissions(existing, fs::perms(0755));
  const fs::path path = existing / "a" / "b" / "bridge.sock";
  BridgeSocketServer server(path.string());
  ASSERT_TRUE(server.start().has_value());

  EXPECT_EQ(modeOf(existing) & 07777, 0755u) << "a folder that was there is left alone";
  EXPECT_EQ(modeOf(existing / "a") & 07777, 0700u);
  EXPECT_EQ(modeOf(existing / "a" / "b") & 07777, 0700u);
  EXPECT_TRUE(S_ISSOCK(modeOf(path)));
  EXPECT_EQ(modeOf(path) & 07777, 0600u);
  EXPECT_TRUE(Peer(path).connected());
}

TEST(BridgeSocketServerStart, ListensOverWhateverFileIsLeftAtThePath) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> leave;
  };
  const Case cases[] = {
      {"socket file of an earlier run",
       [](const fs::path& path) {
         const int fd = UnixSocket::listen(path.string()).value();
         ::close(fd);  // the file stays behind, nobody listens
       }},
      {"regular file",
       [](const fs::path& path) {
         fs::create_directories(path.parent_path());
         std::ofstream(path) << "stale";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "bridge.sock";
    c.leave(path);
    ASSERT_TRUE(fs::exists(fs::symlink_status(path)));
    Recorder recorder;
    BridgeSocketServer server(path.string());
    recorder.attach(server);
    ASSERT_TRUE(server.start().has_value());
    Peer peer(path);
    EXPECT_TRUE(peer.connected());
    EXPECT_TRUE(recorder.waitFor(opened(1)));
  }
}

TEST(BridgeSocketServerStart, ReportsWhyItCannotListen) {
  TempDir dir;
  dir.writeFile("plain", "not a folder");
  dir.writeFile("taken/inside", "keeps the folder from being removed");
  const std::string tooLong = (dir / std::string(120, 'x')).string();

  struct Case {
    const char* name;
    std::string path;
    std::optional<UnixSocketError> socketError;  // nothing: a folder error is expected
  };
  const Case cases[] = {
      {"path over 103 bytes", tooLong, UnixSocketError::pathTooLong(tooLong)},
      {"a folder is at the path", (dir / "taken").string(),
       UnixSocketError::system("bind", EADDRINUSE)},
      {"folder below a regular file", (dir / "plain" / "sub" / "bridge.sock").string(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeSocketServer server(c.path);
    const auto started = server.start();
    ASSERT_FALSE(started.has_value());
    if (c.socketError) {
      EXPECT_EQ(started.error(), BridgeSocketServer::StartError{*c.socketError});
      EXPECT_EQ(started.error().description(), c.socketError->description());
    } else {
      const auto* fileError = std::get_if<FileError>(&started.error().cause);
      ASSERT_NE(fileError, nullptr);
      EXPECT_FALSE(fileError->message.empty());
      EXPECT_EQ(started.error().description(), fileError->message);
    }
    EXPECT_EQ(server.connectionCount(), 0u);
    server.stop();
  }
  EXPECT_TRUE(fs::is_directory(dir / "taken")) << "stop() after a failed start removes nothing";
  EXPECT_EQ(BridgeSocketServer::StartError{UnixSocketError::system("bind", 2)}.description(),
            "system(\"bind\", 2)");
}

TEST_F(BridgeSocketServerTest, RefusesAPeerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user 'nobody'";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;

  // Open the way for the other user, so that only the server's own check can stop it.
  fs::permissions(dir.path(), fs::perms(0755));
  fs::permissions(socketPath.parent_path(), fs::perms(0755));
  fs::permissions(socketPath, fs::perms(0666));
  const sockaddr_un address = UnixSocket::address(socketPath.string()).value();

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit status: 0 refused as expected, 2 could not become the other user, 3 could not connect,
    // 4 the connection stayed open or gave data.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::_exit(3);
    }
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 10'000) != 1) ::_exit(4);
    char byte;
    const ssize_t n = ::read(fd, &byte, 1);
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 4);
  }
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + 2 * deadline;
  pid_t reaped = 0;
  while ((reaped = ::waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  if (reaped == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the other user's peer did not finish";
  }
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(server->connectionCount(), 0u);
  EXPECT_TRUE(recorder.events().empty());
  std::unique_ptr<Peer> owner;
  EXPECT_EQ(connect(owner), 1) << "a refused peer takes no id";
}

TEST(BridgeSocketServerLeaks, RestartsAndThousandsOfConnectionsLeaveNoDescriptor) {
  TempDir dir;
  const fs::path path = dir / "bridge.sock";
  const std::size_t beforeServer = openDescriptors();
  {
    Recorder recorder;
    BridgeSocketServer server(path.string());
    recorder.attach(server);
    const std::size_t withServer = openDescriptors();

    std::size_t opens = 0;
    for (int cycle = 0; cycle < 300; ++cycle) {
      ASSERT_TRUE(server.start().has_value());
      Peer peer(path);
      ASSERT_TRUE(recorder.waitFor(Event::Kind::open, ++opens));
      server.stop();
    }
    EXPECT_EQ(server.connectionCount(), 0u);
    EXPECT_EQ(openDescriptors(), withServer);

    ASSERT_TRUE(server.start().has_value());
    for (int batch = 0; batch < 20; ++batch) {
      std::vector<std::unique_ptr<Peer>> peers;
      for (int i = 0; i < 100; ++i) peers.push_back(std::make_unique<Peer>(path));
      opens += peers.size();
      ASSERT_TRUE(recorder.waitFor(Event::Kind::open, opens));
      peers.clear();
      ASSERT_TRUE(recorder.waitFor(Event::Kind::close, opens));
    }
    EXPECT_EQ(server.connectionCount(), 0u);
    EXPECT_EQ(openDescriptors(), withServer + 2)
        << "only the listener and the connections' readiness set are left";
  }
  EXPECT_EQ(openDescriptors(), beforeServer);
}

}  // namespace
}  // namespace browser_bridge
