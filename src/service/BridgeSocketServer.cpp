#include "service/BridgeSocketServer.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <filesystem>
#include <future>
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

#include "platform/System.hpp"
#include "wire/Framing.hpp"

namespace browser_bridge {
namespace {

constexpr std::size_t readChunkBytes = 16'384;
// How many reads one turn of the loop makes, over all connections, before it hands on its lines
// and lets sends, accepts and timers run.
constexpr int readsPerTurn = 64;
// A batch is handed on early once it holds this many lines.
constexpr std::size_t linesPerBatch = 256;
constexpr std::int64_t maxLineBytes = 1'048'576;
// How long the listener rests when the process or system is out of descriptors or memory, so that
// a pending connection that cannot be accepted does not spin the loop.
constexpr std::chrono::milliseconds acceptBackoff{50};

void makeNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Which sandbox the process at the other end of `fd` runs in.
BridgeSocketServer::Peer peerOf(int fd) {
  auto found = platform::peerSandbox(fd);
  return {found.kind, std::move(found.name)};
}

bool outOfResources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

std::string BridgeSocketServer::StartError::description() const {
  if (const auto* file = std::get_if<FileError>(&cause)) return file->message;
  return std::get<UnixSocketError>(cause).description();
}

// The share of the server's backlog that the batches alive hold. Counted up on the loop thread as
// lines are read, down wherever a batch is destroyed. When the loop finds it full it stalls, and
// the release that brings it below half wakes the loop again.
class BridgeSocketServer::LineBatch::Backlog {
 public:
  bool full() const {
    return lines_.load() >= maxBacklogLines || bytes_.load() >= maxBacklogBytes;
  }

  void add(std::size_t lines, std::size_t bytes) {
    lines_ += lines;
    bytes_ += bytes;
  }

  // Any thread.
  void remove(std::size_t lines, std::size_t bytes) {
    lines_ -= lines;
    bytes_ -= bytes;
    if (!stalled_.load() || lines_.load() >= maxBacklogLines / 2 ||
        bytes_.load() >= maxBacklogBytes / 2) {
      return;
    }
    if (!stalled_.exchange(false)) return;
    std::lock_guard lock(mutex_);
    if (wake_) wake_();
  }

  // On the loop thread: whether the loop must wait for a wake-up before it reads again. The flag
  // is raised before the last look, so a release that empties the backlog meanwhile either is
  // seen here or sees the flag and wakes the loop.
  bool stallIfFull() {
    if (!full()) return false;
    stalled_.store(true);
    if (full()) return true;
    stalled_.exchange(false);
    return false;
  }

  bool stalled() const { return stalled_.load(); }

  void setWake(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
  }

 private:
  std::atomic<std::size_t> lines_{0};
  std::atomic<std::size_t> bytes_{0};
  std::atomic<bool> stalled_{false};
  std::mutex mutex_;
  std::function<void()> wake_;  // cleared when the server goes
};

BridgeSocketServer::LineBatch::LineBatch(LineBatch&& other) noexcept
    : bytes_(std::move(other.bytes_)),
      lines_(std::move(other.lines_)),
      backlog_(std::move(other.backlog_)) {
  other.bytes_.clear();
  other.lines_.clear();
}

BridgeSocketServer::LineBatch& BridgeSocketServer::LineBatch::operator=(
    LineBatch&& other) noexcept {
  if (this != &other) {
    release();
    bytes_ = std::move(other.bytes_);
    lines_ = std::move(other.lines_);
    backlog_ = std::move(other.backlog_);
    other.bytes_.clear();
    other.lines_.clear();
  }
  return *this;
}

BridgeSocketServer::LineBatch::~LineBatch() {
  release();
}

void BridgeSocketServer::LineBatch::release() {
  if (auto backlog = std::move(backlog_)) backlog->remove(lines_.size(), bytes_.size());
}

class BridgeSocketServer::Impl {
 public:
  Impl(BridgeSocketServer& owner, std::string path, FileManager& fileManager)
      : owner_(owner),
        path_(std::move(path)),
        fileManager_(fileManager),
        work_(asio::make_work_guard(io_)),
        acceptRetry_(io_),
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
  }

  const std::string& path() const { return path_; }

  std::expected<void, StartError> start() {
    const std::filesystem::path parent = std::filesystem::path(path_).parent_path();
    if (!parent.empty()) {
      if (auto created = fileManager_.createDirectory(parent, true, 0700); !created) {
        return std::unexpected(StartError{created.error()});
      }
    }
    if (auto safe = checkFolder(parent.empty() ? std::filesystem::path(".") : parent); !safe) {
      return std::unexpected(StartError{safe.error()});
    }
    auto listening = UnixSocket::listen(path_);
    if (!listening) return std::unexpected(StartError{listening.error()});
    const int fd = *listening;
    makeNonBlocking(fd);
    const auto identity = socketFile(path_);
    return runSync([this, fd, identity]() -> std::expected<void, StartError> {
      const ListenerID id = nextListenerID_++;
      if (const int error = addOnLoop(id, fd, std::nullopt); error != 0) {
        removeIfOurs(identity);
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

  void send(Bytes line, ConnectionID id) {
    asio::post(io_, [this, line = std::move(line), id] {
      const auto found = clients_.find(id);
      if (found == clients_.end()) return;
      if (!UnixSocket::writeAll(found->second->socket.native_handle(), line)) drop(id);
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

  struct Client {
    explicit Client(asio::io_context& io) : socket(io) {}
    asio::posix::stream_descriptor socket;
    LineDecoder decoder{maxLineBytes};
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
        if (outOfResources(error)) {
          restAcceptor(id);
          return;
        }
        break;
      }
      // Only the owner may talk to the bridge: a peer of another user is shut out before it is
      // numbered or reported.
      if (!platform::peerIsOwner(fd)) {
        ::close(fd);
        continue;
      }
      // A sandbox's own listener says who the peer is: only that sandbox can reach it, and
      // nothing its process shows is asked. On the main socket the process is looked at.
      const Peer peer = listener.peer ? *listener.peer : peerOf(fd);
      auto client = std::make_unique<Client>(io_);
      asio::error_code error;
      client->socket.assign(fd, error);
      if (error) {
        ::close(fd);
        continue;
      }
      const ConnectionID connection = nextID_++;
      Client& entry = *clients_.emplace(connection, std::move(client)).first->second;
      watchClient(connection, entry);
      if (owner_.onOpenFrom) {
        owner_.onOpenFrom(connection, peer);
      } else if (owner_.onOpen) {
        owner_.onOpen(connection);
      }
    }
    watchListener(id);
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

  void watchClient(ConnectionID id, Client& client) {
    client.socket.async_wait(asio::posix::descriptor_base::wait_read,
                             [this, id](const asio::error_code& error) {
                               if (error) return;
                               fresh_.push_back(id);
                               scheduleTurn();
                             });
  }

  // Connections are read in turn, a chunk from each before the next: those that became readable
  // after a quiet spell (`fresh_`) before those still being drained (`busy_`), so a peer with a
  // line now and then is read at once however many others flood. The lines of a turn go on in
  // one batch. While the consumer's backlog is full nothing is read: the peers' further bytes
  // wait in their sockets, and the flooders among them are slowed down first.
  void scheduleTurn() {
    if (turnScheduled_) return;
    turnScheduled_ = true;
    asio::post(io_, [this] {
      turnScheduled_ = false;
      readTurn();
    });
  }

  void readTurn() {
    for (int reads = 0; reads < readsPerTurn; ++reads) {
      if (owner_.onLines && backlog_->stallIfFull()) break;
      const bool quiet = !fresh_.empty();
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

  // One read from connection `id`; its lines join the batch (or go to onLine one by one).
  void readOnce(ConnectionID id) {
    const auto found = clients_.find(id);
    if (found == clients_.end()) return;
    Client& client = *found->second;
    const ssize_t count =
        ::read(client.socket.native_handle(), readBuffer_.data(), readBuffer_.size());
    if (count == 0) {
      drop(id);
      return;
    }
    if (count < 0) {
      const int error = errno;
      if (error == EINTR) {
        busy_.push_back(id);
      } else if (error == EAGAIN || error == EWOULDBLOCK) {
        // Drained: a quiet connection holds no buffer.
        if (client.decoder.bufferedBytes() == 0 && client.decoder.capacity() > 0) {
          client.decoder = LineDecoder(maxLineBytes);
        }
        watchClient(id, client);
      } else {
        drop(id);
      }
      return;
    }
    const auto lines = client.decoder.pushViews(
        std::string_view(readBuffer_.data(), static_cast<std::size_t>(count)));
    if (!lines) {
      drop(id);
      return;
    }
    // There may be more: the connection waits for its next turn (a read that finds nothing then
    // goes back to waiting for readiness).
    busy_.push_back(id);
    if (owner_.onLines) {
      appendLines(id, *lines);
      return;
    }
    // Copied first: a callback may drop the connection and with it the decoder.
    std::vector<Bytes> copies(lines->begin(), lines->end());
    for (Bytes& line : copies) {
      if (owner_.onLine) owner_.onLine(id, std::move(line));
      if (!clients_.contains(id)) return;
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
    // Closing the descriptor also withdraws its pending wait, whose handler then does nothing.
    asio::error_code ignored;
    client->socket.close(ignored);
    client.reset();
    if (owner_.onClose) owner_.onClose(id);
  }

  void stopOnLoop() {
    acceptRetry_.cancel();
    resting_.clear();
    std::vector<ListenerID> listening;
    listening.reserve(listeners_.size());
    for (const auto& entry : listeners_) listening.push_back(entry.first);
    for (const ListenerID id : listening) closeListener(id);
    if (std::exchange(mainListener_, std::nullopt)) {
      removeIfOurs(std::exchange(socketIdentity_, std::nullopt));
    }
    std::vector<ConnectionID> ids;
    ids.reserve(clients_.size());
    for (const auto& entry : clients_) ids.push_back(entry.first);
    for (const ConnectionID id : ids) drop(id);
  }

  // The socket file's device and inode, as made by listen.
  struct FileIdentity {
    dev_t device;
    ino_t inode;
  };

  static std::optional<FileIdentity> socketFile(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
    return FileIdentity{info.st_dev, info.st_ino};
  }

  // Removes the socket file only while it is still the one this server made: another
  // application may have taken the path since (after this one's socket was removed by hand).
  void removeIfOurs(const std::optional<FileIdentity>& identity) {
    if (!identity) return;
    const auto now = socketFile(path_);
    if (now && now->device == identity->device && now->inode == identity->inode) {
      ::unlink(path_.c_str());
    }
  }

  // A socket in a folder that another user owns, or that others may write (without the sticky
  // bit that keeps them from removing or replacing our entries), could be replaced or watched.
  static std::expected<void, FileError> checkFolder(const std::filesystem::path& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
      const int code = errno;
      return std::unexpected(
          FileError{folder, code,
                    "Could not check the folder \xE2\x80\x9C" + folder.string() +
                        "\xE2\x80\x9D: " + std::system_category().message(code)});
    }
    const bool foreign = info.st_uid != ::geteuid() && info.st_uid != 0;
    const bool shared = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0;
    if (!foreign && !shared) return {};
    return std::unexpected(FileError{folder, EPERM,
                                     "The folder \xE2\x80\x9C" + folder.string() +
                                         "\xE2\x80\x9D is " +
                                         (foreign ? std::string("owned by another user")
                                                  : std::string("writable by other users")) +
                                         ", so a socket there is not safe"});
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
  std::optional<FileIdentity> socketIdentity_;
  std::unordered_map<ConnectionID, std::unique_ptr<Client>> clients_;
  ConnectionID nextID_ = 1;
  std::array<char, readChunkBytes> readBuffer_{};
  std::deque<ConnectionID> fresh_;  // readable again after a quiet spell
  std::deque<ConnectionID> busy_;   // read in the last turn, maybe more to come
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

}  // namespace browser_bridge
