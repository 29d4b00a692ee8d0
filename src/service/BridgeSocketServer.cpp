#include "service/BridgeSocketServer.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "platform/FileDescriptor.hpp"
#include "platform/System.hpp"
#include "service/ConnectionCaps.hpp"
#include "service/DeadlineQueue.hpp"
#include "service/LineBacklog.hpp"
#include "service/SocketFile.hpp"
#include "wire/Framing.hpp"

namespace browser_bridge {
namespace {

constexpr std::size_t readChunkBytes = 16'384;
// How many reads one turn of the loop makes, over all connections, before it hands on its lines
// and lets sends, accepts and timers run.
constexpr int readsPerTurn = 64;
// A batch is handed on early once it holds this many lines.
constexpr std::size_t linesPerBatch = 256;
// How long the listener rests when the process or system is out of descriptors or memory, so that
// a pending connection that cannot be accepted does not spin the loop.
constexpr std::chrono::milliseconds acceptBackoff{50};
// How long a shortage of descriptors may last before pending connections are taken with the
// reserve descriptor and closed: a passing shortage delays a peer, a lasting one refuses it
// rather than leaving it to wait unanswered.
constexpr std::chrono::milliseconds refuseAfter{1'000};
// Readiness is taken from the connections' set this many events at a time, for at most this many
// rounds before sends, accepts and timers run.
constexpr int readyPerRound = 256;
constexpr int readyRounds = 16;

void makeNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Which sandbox the process at the other end of `fd` runs in.
BridgeSocketServer::Peer peerOf(int fd) {
  auto found = platform::peerSandbox(fd);
  return {found.kind, std::move(found.name)};
}

bool outOfDescriptors(int error) {
  return error == EMFILE || error == ENFILE;
}

bool outOfResources(int error) {
  return outOfDescriptors(error) || error == ENOBUFS || error == ENOMEM;
}

// Raises the soft descriptor limit to the hard one, and gives the soft limit then in force.
std::size_t raiseDescriptorLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1'024;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < limit.rlim_max) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return static_cast<std::size_t>(-1);
  return static_cast<std::size_t>(limit.rlim_cur);
}

// A descriptor held back for the accept loop: when the process is out of descriptors it is
// given up for a moment to take a pending connection and close it, so that the peer hears at
// once and nothing waits in the backlog for a descriptor.
int openReserve() {
  return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// A sandbox's key among the connections of the main socket.
std::string sandboxKey(const BridgeSocketServer::Peer& peer) {
  return std::to_string(static_cast<int>(peer.sandbox)) + ":" + peer.name;
}

}  // namespace

std::string BridgeSocketServer::StartError::description() const {
  if (const auto* file = std::get_if<FileError>(&cause)) return file->message;
  return std::get<UnixSocketError>(cause).description();
}

class BridgeSocketServer::Impl {
 public:
  Impl(BridgeSocketServer& owner, std::string path, FileManager& fileManager)
      : owner_(owner),
        path_(std::move(path)),
        fileManager_(fileManager),
        work_(asio::make_work_guard(io_)),
        acceptRetry_(io_),
        readiness_(io_),
        deadlines_(io_,
                   [this](ConnectionID id) {
                     if (clients_.contains(id) && owner_.onDeadline) owner_.onDeadline(id);
                   }),
        reserve_(openReserve()),
        thread_([this] { io_.run(); }) {
    backlog_->setWake([this] { asio::post(io_, [this] { scheduleTurn(); }); });
  }

  ~Impl() {
    // Batches may outlive the server; from now on their release wakes nobody.
    backlog_->setWake(nullptr);
    // Everything that could still touch a client is gone after stop(); sends still queued find no
    // client, so they may be discarded unrun.
    work_.reset();
    io_.stop();
    thread_.join();
    if (reserve_ >= 0) ::close(reserve_);
  }

  const std::string& path() const { return path_; }

  std::expected<void, StartError> start() {
    const std::filesystem::path parent = std::filesystem::path(path_).parent_path();
    if (!parent.empty()) {
      if (auto created = fileManager_.createDirectory(parent, true, 0700); !created) {
        return std::unexpected(StartError{created.error()});
      }
    }
    if (auto safe = socket_file::checkFolder(parent.empty() ? std::filesystem::path(".") : parent); !safe) {
      return std::unexpected(StartError{safe.error()});
    }
    const std::size_t descriptors = raiseDescriptorLimit();
    const std::size_t limit = std::max<std::size_t>(
        std::min(maxConnections,
                 descriptors > descriptorHeadroom ? descriptors - descriptorHeadroom : 0),
        2 * reservedShareDivisor);
    auto listening = UnixSocket::listen(path_);
    if (!listening) return std::unexpected(StartError{listening.error()});
    const int fd = *listening;
    makeNonBlocking(fd);
    const auto identity = socket_file::at(path_);
    return runSync([this, fd, identity, limit]() -> std::expected<void, StartError> {
      if (const int error = openReadiness(); error != 0) {
        ::close(fd);
        socket_file::removeIfOurs(path_, identity);
        return std::unexpected(StartError{UnixSocketError::system("epoll_create1", error)});
      }
      caps_.setLimit(limit);
      if (reserve_ < 0) reserve_ = openReserve();
      const ListenerID id = nextListenerID_++;
      if (const int error = addOnLoop(id, fd, std::nullopt); error != 0) {
        socket_file::removeIfOurs(path_, identity);
        return std::unexpected(StartError{UnixSocketError::system("listen", error)});
      }
      mainListener_ = id;
      socketIdentity_ = identity;
      return {};
    });
  }

  // Neither waits for the loop: the caller's thread may be the one that the loop's callbacks
  // are waiting for. The work runs in call order; stop() and the destructor run after it.
  ListenerID addListener(int fd, Peer peer) {
    makeNonBlocking(fd);
    const ListenerID id = nextListenerID_++;
    asio::post(io_, [this, id, fd, peer = std::move(peer)] {
      if (!mainListener_) {
        ::close(fd);
        return;
      }
      addOnLoop(id, fd, peer);
    });
    return id;
  }

  void removeListener(ListenerID id) {
    asio::post(io_, [this, id] {
      if (id != mainListener_) closeListener(id);
    });
  }

  void stop() {
    runSync([this] { stopOnLoop(); });
  }

  std::size_t connectionCount() {
    return runSync([this] { return clients_.size(); });
  }

  std::size_t bufferedBytes() {
    return runSync([this] { return bufferedBytes_; });
  }

  std::size_t connectionLimit() {
    return runSync([this] { return caps_.limit(); });
  }

  void disconnect(ConnectionID id) {
    asio::post(io_, [this, id] { drop(id); });
  }

  void send(Bytes line, ConnectionID id) {
    asio::post(io_, [this, line = std::move(line), id] {
      const auto found = clients_.find(id);
      if (found == clients_.end() || found->second->writeFailed) return;
      if (!UnixSocket::writeAll(found->second->fd.get(), line)) writeFailed(id, *found->second);
    });
  }

 private:
  // A listening socket: the main one (no peer: its peers' processes are looked at) or a
  // sandbox's own, whose peers are that sandbox.
  struct Listener {
    Listener(asio::io_context& io, std::optional<Peer> peer) : socket(io), peer(std::move(peer)) {}
    asio::posix::stream_descriptor socket;
    const std::optional<Peer> peer;
  };

  // An open connection. It holds no buffer but the unfinished end of its last line. Its
  // readiness is watched in the server's own set (readiness_), not one by one by the event loop,
  // which would keep bookkeeping for every descriptor it ever watched.
  struct Client {
    explicit Client(int descriptor) : fd(descriptor) {}
    platform::FileDescriptor fd;
    Bytes tail;                  // bytes after its last line feed
    std::uint64_t readTurn = 0;  // the turn that last read it
    bool queued = false;         // waiting in fresh_ or busy_ for its next read
    // The peer has gone, or shut its end, or a write to it failed: what it sent before is read
    // to the end and handed on, then the connection is dropped. Readiness is taken edge by edge,
    // so the end of its stream may have come with its last bytes and signal nothing more.
    bool ending = false;
    bool writeFailed = false;     // no more is written to it
    std::size_t leftToRead = 0;   // after a failed write: the bytes it had sent until then
    bool fromSandbox = false;    // counted among the sandboxes' connections, else the main's
    std::string sandbox;         // its sandbox's key, when it has one
  };

  // Runs `work` on the loop thread and returns its result. Called on the loop thread itself (from
  // a callback) it runs at once instead of waiting for itself forever.
  template <class Work>
  std::invoke_result_t<Work&> runSync(Work work) {
    if (io_.get_executor().running_in_this_thread()) return work();
    std::packaged_task<std::invoke_result_t<Work&>()> task(std::move(work));
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
  }

  // Takes over the listening socket `fd` as listener `id` (closed on failure) and waits for its
  // connections. Gives 0, or the error of handing it to the loop.
  int addOnLoop(ListenerID id, int fd, std::optional<Peer> peer) {
    auto listener = std::make_unique<Listener>(io_, std::move(peer));
    asio::error_code error;
    listener->socket.assign(fd, error);
    if (error) {
      ::close(fd);
      return error.value();
    }
    listeners_.emplace(id, std::move(listener));
    watchListener(id);
    return 0;
  }

  void closeListener(ListenerID id) {
    const auto found = listeners_.find(id);
    if (found == listeners_.end()) return;
    // Closing withdraws the pending wait, whose handler then finds no listener; a rest that is
    // pending finds none either.
    std::unique_ptr<Listener> listener = std::move(found->second);
    listeners_.erase(found);
    asio::error_code ignored;
    listener->socket.close(ignored);
  }

  void watchListener(ListenerID id) {
    listeners_.at(id)->socket.async_wait(asio::posix::descriptor_base::wait_read,
                                         [this, id](const asio::error_code& error) {
                                           if (error || !listeners_.contains(id)) return;
                                           acceptPending(id);
                                         });
  }

  // Accepts every pending connection of listener `id`, then waits for the next ones. Each
  // listener's connections are accepted in turn by the one loop thread.
  void acceptPending(ListenerID id) {
    for (;;) {
      const auto found = listeners_.find(id);
      // A callback that stopped the server, or removed this listener, ends this round.
      if (found == listeners_.end()) return;
      Listener& listener = *found->second;
      const int fd = ::accept4(listener.socket.native_handle(), nullptr, nullptr,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int error = errno;
        if (error == EINTR || error == ECONNABORTED) continue;
        if (outOfDescriptors(error)) {
          const auto now = std::chrono::steady_clock::now();
          if (!shortSince_) shortSince_ = now;
          if (now - *shortSince_ >= refuseAfter) {
            const int refused = refuseWithReserve(listener);
            if (refused == 0) continue;
            if (refused == EAGAIN || refused == EWOULDBLOCK) break;
          }
        }
        if (outOfResources(error)) {
          restAcceptor(id);
          return;
        }
        break;
      }
      shortSince_.reset();
      // Only the owner may talk to the bridge: a peer of another user is shut out before it is
      // numbered or reported.
      if (!platform::peerIsOwner(fd)) {
        ::close(fd);
        continue;
      }
      // Over a cap the peer learns it at once: its connection is closed, not left pending.
      const bool fromSandbox = listener.peer.has_value();
      if (!caps_.hasRoom(fromSandbox, clients_.size())) {
        ::close(fd);
        continue;
      }
      // A sandbox's own listener says who the peer is: only that sandbox can reach it, and
      // nothing its process shows is asked. On the main socket the process is looked at.
      const Peer peer = fromSandbox ? *listener.peer : peerOf(fd);
      std::string sandbox;
      if (peer.sandbox != Peer::Sandbox::none) {
        sandbox = sandboxKey(peer);
        if (caps_.sandboxFull(sandbox)) {
          ::close(fd);
          continue;
        }
      }
      auto client = std::make_unique<Client>(fd);
      const ConnectionID connection = nextID_++;
      // Edge-triggered: an event for every arrival, which the loop takes whenever the connection
      // is not already waiting for its turn. Closing the descriptor takes it out of the set.
      epoll_event event{};
      event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
      event.data.u64 = connection;
      if (::epoll_ctl(readiness_.native_handle(), EPOLL_CTL_ADD, fd, &event) != 0) continue;
      client->fromSandbox = fromSandbox;
      caps_.opened(fromSandbox, sandbox);
      client->sandbox = std::move(sandbox);
      clients_.emplace(connection, std::move(client));
      if (owner_.onDeadline) deadlines_.add(connection, owner_.deadline);
      if (owner_.onOpenFrom) {
        owner_.onOpenFrom(connection, peer);
      } else if (owner_.onOpen) {
        owner_.onOpen(connection);
      }
    }
    watchListener(id);
  }

  // A crowd that has gone leaves nothing behind.
  void shrinkAfterClose() {
    deadlines_.forgetClosed(clients_.size(), [this](ConnectionID id) { return clients_.contains(id); });
    if (clients_.empty()) clients_.rehash(0);
  }

  // Out of descriptors: gives up the reserve for a moment to take one pending connection of
  // `listener` and close it. Gives 0 when one was refused, else accept's error (EAGAIN: nothing
  // was pending).
  int refuseWithReserve(Listener& listener) {
    if (reserve_ < 0) {
      reserve_ = openReserve();
      return EMFILE;
    }
    ::close(reserve_);
    const int fd = ::accept4(listener.socket.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    const int error = fd < 0 ? errno : 0;
    if (fd >= 0) ::close(fd);
    reserve_ = openReserve();
    return error;
  }

  // Listeners that ran out of descriptors or memory rest together: what ran out is the
  // process's or the system's, not one listener's.
  void restAcceptor(ListenerID id) {
    resting_.push_back(id);
    if (resting_.size() > 1) return;
    acceptRetry_.expires_after(acceptBackoff);
    acceptRetry_.async_wait([this](const asio::error_code& error) {
      if (error) return;
      for (const ListenerID waiting : std::exchange(resting_, {})) {
        if (listeners_.contains(waiting)) acceptPending(waiting);
      }
    });
  }

  // The connections' readiness set, made at start and closed at stop.
  int openReadiness() {
    if (readiness_.is_open()) return 0;
    ++readinessSet_;
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return errno;
    asio::error_code error;
    readiness_.assign(fd, error);
    if (error) {
      ::close(fd);
      return error.value();
    }
    watchReadiness();
    return 0;
  }

  void watchReadiness() {
    readiness_.async_wait(asio::posix::descriptor_base::wait_read,
                          [this](const asio::error_code& error) {
                            if (!error) takeReadiness();
                          });
  }

  // Queues every connection that has become readable. The set is drained before the loop waits
  // on it again: its own readiness is reported on a change only. A set still full after a few
  // rounds is taken up again after the loop's other work.
  void takeReadiness() {
    std::array<epoll_event, readyPerRound> events{};
    bool drained = false;
    for (int round = 0; round < readyRounds && !drained; ++round) {
      const int count = ::epoll_wait(readiness_.native_handle(), events.data(), readyPerRound, 0);
      if (count < 0 && errno == EINTR) continue;
      drained = count < readyPerRound;
      for (int i = 0; i < count; ++i) {
        const epoll_event& event = events[static_cast<std::size_t>(i)];
        const auto found = clients_.find(event.data.u64);
        if (found == clients_.end()) continue;
        Client& client = *found->second;
        // Noted even when the connection is queued already: its read may have been taken before
        // the end came, and nothing more will say so.
        if ((event.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) client.ending = true;
        if (!client.queued) queue(found->first, client);
      }
    }
    scheduleTurn();
    if (drained) {
      watchReadiness();
    } else {
      asio::post(io_, [this, set = readinessSet_] {
        if (set == readinessSet_ && readiness_.is_open()) takeReadiness();
      });
    }
  }

  // A connection read in the last turn is not quiet, even when it had nothing more then: a
  // flooder drained to EAGAIN is back at once, and goes behind the others.
  void queue(ConnectionID id, Client& client) {
    const bool recent = client.readTurn + 1 >= turn_;
    (recent ? busy_ : fresh_).push_back(id);
    client.queued = true;
  }

  // Connections are read in turn, a chunk from each before the next: those that became readable
  // after a quiet spell (`fresh_`) before those still being drained (`busy_`), so a peer with a
  // line now and then is read at once however many others flood. The lines of a turn go on in
  // one batch. While the consumer's backlog is full only quiet peers are read (up to twice the
  // backlog), so their lines go ahead of the flooders' next chunks: the flooders' further bytes
  // wait in their sockets, and they are slowed down first.
  void scheduleTurn() {
    if (turnScheduled_) return;
    turnScheduled_ = true;
    asio::post(io_, [this] {
      turnScheduled_ = false;
      readTurn();
    });
  }

  void readTurn() {
    ++turn_;
    for (int reads = 0; reads < readsPerTurn; ++reads) {
      const bool quiet = !fresh_.empty() && !(owner_.onLines && backlog_->overfull());
      if (!quiet && owner_.onLines && backlog_->stallIfFull()) break;
      std::deque<ConnectionID>& ready = quiet ? fresh_ : busy_;
      if (ready.empty()) break;
      const ConnectionID id = ready.front();
      ready.pop_front();
      readOnce(id);
      // What a quiet peer said goes on at once, not after the others' next chunks.
      if (quiet || batch_.size() >= linesPerBatch) handOnLines();
    }
    handOnLines();
    if (!backlog_->stalled() && (!fresh_.empty() || !busy_.empty())) scheduleTurn();
  }

  // One read from connection `id`; its lines join the batch (or go to onLine one by one). The
  // lines are split straight from the read buffer; only an unfinished line is kept.
  void readOnce(ConnectionID id) {
    const auto found = clients_.find(id);
    if (found == clients_.end()) return;
    Client& client = *found->second;
    client.readTurn = turn_;
    client.queued = false;
    const ssize_t count = ::read(client.fd.get(), readBuffer_.data(), readBuffer_.size());
    if (count == 0) {
      drop(id);
      return;
    }
    if (count < 0) {
      const int error = errno;
      if (error == EINTR) {
        queue(id, client);
      } else if ((error != EAGAIN && error != EWOULDBLOCK) || client.ending) {
        drop(id);
      }
      return;
    }
    lines_.clear();
    if (!split(id, client, std::string_view(readBuffer_.data(), static_cast<std::size_t>(count)))) {
      return;
    }
    // A short read emptied the socket: the connection's next arrival brings it back. A full one
    // may have left more, read in its next turn, and so may a peer that has ended, whose end of
    // stream is read next. After a failed write only what the peer had sent by then is read.
    bool last = false;
    if (client.writeFailed) {
      client.leftToRead -= std::min(client.leftToRead, static_cast<std::size_t>(count));
      last = client.leftToRead == 0;
    }
    if (!last && (client.ending || static_cast<std::size_t>(count) == readBuffer_.size())) {
      queue(id, client);
    }
    if (owner_.onLines) {
      appendLines(id, lines_);
    } else {
      // Copied first: a callback may drop the connection.
      std::vector<Bytes> copies(lines_.begin(), lines_.end());
      for (Bytes& line : copies) {
        if (owner_.onLine) owner_.onLine(id, std::move(line));
        if (!clients_.contains(id)) break;
      }
    }
    lines_.clear();
    if (completed_.capacity() > 2 * readChunkBytes) Bytes().swap(completed_);
    if (last) drop(id);
  }

  // A write to connection `id` failed: its peer has gone or does not read. What it had sent until
  // then is still read and handed on, in its turn, before the connection is dropped.
  void writeFailed(ConnectionID id, Client& client) {
    int pending = 0;
    if (::ioctl(client.fd.get(), FIONREAD, &pending) != 0 || pending <= 0) {
      drop(id);
      return;
    }
    client.writeFailed = true;
    client.ending = true;
    client.leftToRead = static_cast<std::size_t>(pending);
    if (!client.queued) queue(id, client);
    scheduleTurn();
  }

  // Adds the lines that `chunk` completes to lines_ (views into the read buffer, or into
  // completed_ for the one that began in an earlier read) and keeps what follows the last line
  // feed. False when the connection was dropped for holding too much; its lines are then lost.
  bool split(ConnectionID id, Client& client, std::string_view chunk) {
    std::size_t start = 0;
    if (!client.tail.empty()) {
      const void* feed = std::memchr(chunk.data(), '\n', chunk.size());
      if (feed == nullptr) return hold(id, client, chunk);
      const auto end = static_cast<std::size_t>(static_cast<const char*>(feed) - chunk.data());
      completed_.assign(client.tail);
      completed_.append(chunk.substr(0, end));
      releaseTail(client);
      addLine(completed_);
      start = end + 1;
    }
    while (start < chunk.size()) {
      const void* feed = std::memchr(chunk.data() + start, '\n', chunk.size() - start);
      if (feed == nullptr) return hold(id, client, chunk.substr(start));
      const auto end = static_cast<std::size_t>(static_cast<const char*>(feed) - chunk.data());
      addLine(chunk.substr(start, end - start));
      start = end + 1;
    }
    return true;
  }

  // A line without its terminator: one carriage return before the line feed goes, and empty
  // lines are skipped.
  void addLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines_.push_back(line);
  }

  // Keeps `rest`, the start of a line, within the budgets: a connection past maxLineBytes is
  // dropped, and past maxBufferedBytes in all the peer that holds the most loses its connection
  // that holds the most, until what is held fits again. A sandbox (its listener, or its processes
  // on the main socket) is one peer however many connections it has; each of the user's own
  // unsandboxed connections is a peer of its own.
  bool hold(ConnectionID id, Client& client, std::string_view rest) {
    if (client.tail.size() + rest.size() > maxLineBytes) {
      lines_.clear();
      drop(id);
      return false;
    }
    client.tail.append(rest);
    bufferedBytes_ += rest.size();
    while (bufferedBytes_ > maxBufferedBytes) {
      const ConnectionID largest = largestOfLargestPeer();
      if (largest == id) {
        lines_.clear();
        drop(id);
        return false;
      }
      drop(largest);
    }
    return true;
  }

  // The connection holding the most of the peer holding the most. Looked for only when the
  // buffers in all are over their budget.
  ConnectionID largestOfLargestPeer() const {
    struct Held {
      std::size_t bytes = 0;
      ConnectionID largest = 0;
      std::size_t largestBytes = 0;
    };
    std::unordered_map<std::string_view, Held> bySandbox;
    Held most;
    const auto consider = [&most](const Held& held) {
      if (held.bytes > most.bytes) most = held;
    };
    for (const auto& [id, client] : clients_) {
      const std::size_t bytes = client->tail.size();
      if (bytes == 0) continue;
      if (client->sandbox.empty()) {
        consider({bytes, id, bytes});
        continue;
      }
      Held& held = bySandbox[client->sandbox];
      held.bytes += bytes;
      if (bytes > held.largestBytes) {
        held.largest = id;
        held.largestBytes = bytes;
      }
    }
    for (const auto& [sandbox, held] : bySandbox) consider(held);
    return most.largest;
  }

  void releaseTail(Client& client) {
    bufferedBytes_ -= client.tail.size();
    if (client.tail.capacity() > 1'024) {
      Bytes().swap(client.tail);
    } else {
      client.tail.clear();
    }
  }

  void appendLines(ConnectionID id, std::span<const std::string_view> lines) {
    if (lines.empty()) return;
    if (!batch_.backlog_) batch_.backlog_ = backlog_;
    std::size_t bytes = 0;
    for (const std::string_view line : lines) {
      batch_.lines_.push_back({id, batch_.bytes_.size(), line.size()});
      batch_.bytes_.append(line);
      bytes += line.size();
    }
    backlog_->add(lines.size(), bytes);
  }

  // Hands the lines read so far on, before any other event, so that nothing overtakes them.
  void handOnLines() {
    if (batch_.empty() || !owner_.onLines) return;
    LineBatch batch = std::exchange(batch_, LineBatch());
    batch_.bytes_.reserve(batch.bytes_.size());
    batch_.lines_.reserve(batch.lines_.size());
    owner_.onLines(std::move(batch));
  }

  void drop(ConnectionID id) {
    const auto found = clients_.find(id);
    if (found == clients_.end()) return;
    handOnLines();
    std::unique_ptr<Client> client = std::move(found->second);
    clients_.erase(found);
    releaseTail(*client);
    shrinkAfterClose();
    caps_.closed(client->fromSandbox, client->sandbox);
    // Closing the descriptor takes it out of the readiness set; an event already taken for it
    // finds no connection.
    client.reset();
    if (owner_.onClose) owner_.onClose(id);
  }

  void stopOnLoop() {
    acceptRetry_.cancel();
    deadlines_.clear();
    resting_.clear();
    std::vector<ListenerID> listening;
    listening.reserve(listeners_.size());
    for (const auto& entry : listeners_) listening.push_back(entry.first);
    for (const ListenerID id : listening) closeListener(id);
    if (std::exchange(mainListener_, std::nullopt)) {
      socket_file::removeIfOurs(path_, std::exchange(socketIdentity_, std::nullopt));
    }
    std::vector<ConnectionID> ids;
    ids.reserve(clients_.size());
    for (const auto& entry : clients_) ids.push_back(entry.first);
    for (const ConnectionID id : ids) drop(id);
    fresh_.clear();
    busy_.clear();
    asio::error_code ignored;
    readiness_.close(ignored);
  }

  BridgeSocketServer& owner_;
  const std::string path_;
  FileManager& fileManager_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;

  // Listener ids are never reused, so that a wake-up meant for a listener that has gone finds
  // nothing. Taken on any thread.
  std::atomic<ListenerID> nextListenerID_ = 1;
  // Touched only on the loop thread.
  std::unordered_map<ListenerID, std::unique_ptr<Listener>> listeners_;
  std::optional<ListenerID> mainListener_;  // while listening
  asio::steady_timer acceptRetry_;
  std::vector<ListenerID> resting_;  // waiting for acceptRetry_
  asio::posix::stream_descriptor readiness_;  // an epoll set of the connections, once started
  std::uint64_t readinessSet_ = 0;            // counts the sets made, so old work finds none
  DeadlineQueue deadlines_;
  std::optional<socket_file::Identity> socketIdentity_;
  std::unordered_map<ConnectionID, std::unique_ptr<Client>> clients_;
  ConnectionID nextID_ = 1;
  std::array<char, readChunkBytes> readBuffer_{};
  ConnectionCaps caps_;
  std::size_t bufferedBytes_ = 0;
  int reserve_ = -1;  // held back for the accept loop
  std::optional<std::chrono::steady_clock::time_point> shortSince_;  // out of descriptors since
  std::uint64_t turn_ = 2;  // counts the loop's turns; a new connection (turn 0) is quiet
  Bytes completed_;         // a line that began in an earlier read, while its view is handed on
  std::vector<std::string_view> lines_;  // the lines of the current read
  std::deque<ConnectionID> fresh_;       // readable again after a quiet spell
  std::deque<ConnectionID> busy_;        // read in the last turn, maybe more to come
  bool turnScheduled_ = false;
  LineBatch batch_;  // read in this turn, not handed on yet
  const std::shared_ptr<LineBatch::Backlog> backlog_ = std::make_shared<LineBatch::Backlog>();

  // Last, so that it starts once everything above exists.
  std::thread thread_;
};

BridgeSocketServer::BridgeSocketServer(std::string path, FileManager& fileManager)
    : impl_(std::make_unique<Impl>(*this, std::move(path), fileManager)) {}

BridgeSocketServer::~BridgeSocketServer() {
  impl_->stop();
  impl_.reset();
}

const std::string& BridgeSocketServer::path() const {
  return impl_->path();
}

std::expected<void, BridgeSocketServer::StartError> BridgeSocketServer::start() {
  return impl_->start();
}

void BridgeSocketServer::stop() {
  impl_->stop();
}

BridgeSocketServer::ListenerID BridgeSocketServer::addListener(int fd, Peer peer) {
  return impl_->addListener(fd, std::move(peer));
}

void BridgeSocketServer::removeListener(ListenerID id) {
  impl_->removeListener(id);
}

void BridgeSocketServer::send(std::string_view bytes, ConnectionID id) {
  impl_->send(LineFraming::frame(bytes), id);
}

std::size_t BridgeSocketServer::connectionCount() {
  return impl_->connectionCount();
}

std::size_t BridgeSocketServer::bufferedBytes() {
  return impl_->bufferedBytes();
}

std::size_t BridgeSocketServer::connectionLimit() {
  return impl_->connectionLimit();
}

void BridgeSocketServer::disconnect(ConnectionID id) {
  impl_->disconnect(id);
}

}  // namespace browser_bridge
