#include "service/BridgeSocketServer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "service/Acceptor.hpp"
#include "service/ConnectionCaps.hpp"
#include "service/ConnectionReader.hpp"
#include "service/DeadlineQueue.hpp"
#include "service/EventHandOver.hpp"
#include "service/ReadinessSet.hpp"
#include "service/ServerConnection.hpp"
#include "service/SocketFile.hpp"
#include "wire/Framing.hpp"

namespace browser_bridge {
namespace {

void makeNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Runs `work` on `io`'s thread and returns its result. Called on that thread itself (from a
// callback) it runs at once instead of waiting for itself forever.
template <class Work>
std::invoke_result_t<Work&> runSync(asio::io_context& io, Work work) {
  if (io.get_executor().running_in_this_thread()) return work();
  std::packaged_task<std::invoke_result_t<Work&>()> task(std::move(work));
  auto result = task.get_future();
  asio::post(io, [&task] { task(); });
  return result.get();
}

}  // namespace

std::string BridgeSocketServer::StartError::description() const {
  if (const auto* file = std::get_if<FileError>(&cause)) return file->message;
  return std::get<UnixSocketError>(cause).description();
}

// The server's loop and its connections: what it listens on and accepts (Acceptor, within
// ConnectionCaps), which connection has bytes (ReadinessSet), their reading, splitting, batching
// within the backlog and writes (ConnectionReader), the greeting deadlines (DeadlineQueue), and
// how the events reach the owner (EventHandOver). Everything below runs on the loop's thread, which
// the server owns from construction to destruction, but for the calls that hop onto it.
class BridgeSocketServer::Impl {
 public:
  Impl(BridgeSocketServer& owner, std::string path, FileManager& fileManager)
      : owner_(owner),
        path_(std::move(path)),
        fileManager_(fileManager),
        work_(asio::make_work_guard(io_)),
        acceptor_(
            io_,
            [this](int fd, const std::optional<Peer>& listenerPeer) { admit(fd, listenerPeer); }),
        readiness_(
            io_, [this](ConnectionID id, bool ended) { reader_.becameReadable(id, ended); },
            [this] { reader_.scheduleTurn(); }),
        deadlines_(io_,
                   [this](ConnectionID id) {
                     if (clients_.contains(id)) handOver_.overdue(id);
                   }),
        handOver_(io_, owner_),
        reader_(io_, clients_, owner_, handOver_, [this](ConnectionID id) { drop(id); }),
        thread_([this] { io_.run(); }) {}

  ~Impl() {
    reader_.stopWaking();
    // Everything that could still touch a client is gone after stop(); sends still queued find no
    // client, so they may be discarded unrun.
    work_.reset();
    io_.stop();
    thread_.join();
  }

  const std::string& path() const { return path_; }

  std::expected<void, StartError> start() {
    if (auto ready = socket_file::prepareFolder(path_, fileManager_); !ready) {
      return std::unexpected(StartError{ready.error()});
    }
    const std::size_t limit = ConnectionCaps::limitNow();
    auto listening = UnixSocket::listen(path_);
    if (!listening) return std::unexpected(StartError{listening.error()});
    const int fd = *listening;
    makeNonBlocking(fd);
    const auto identity = socket_file::at(path_);
    return runSync(io_, [this, fd, identity, limit]() -> std::expected<void, StartError> {
      if (const int error = readiness_.open(); error != 0) {
        ::close(fd);
        socket_file::removeIfOurs(path_, identity);
        return std::unexpected(StartError{UnixSocketError::system("epoll_create1", error)});
      }
      caps_.setLimit(limit);
      acceptor_.holdReserve();
      const ListenerID id = nextListenerID_++;
      if (const int error = acceptor_.add(id, fd, std::nullopt); error != 0) {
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
      acceptor_.add(id, fd, peer);
    });
    return id;
  }

  void removeListener(ListenerID id) {
    asio::post(io_, [this, id] {
      if (id != mainListener_) acceptor_.remove(id);
    });
  }

  void stop() {
    runSync(io_, [this] { stopOnLoop(); });
  }

  std::size_t connectionCount() {
    return runSync(io_, [this] { return clients_.size(); });
  }

  std::size_t bufferedBytes() {
    return runSync(io_, [this] { return reader_.bufferedBytes(); });
  }

  std::size_t connectionLimit() {
    return runSync(io_, [this] { return caps_.limit(); });
  }

  void disconnect(ConnectionID id) {
    asio::post(io_, [this, id] { drop(id); });
  }

  void send(Bytes line, ConnectionID id) {
    asio::post(io_, [this, line = std::move(line), id] { reader_.write(id, line); });
  }

 private:
  // A connection of this user, accepted through a listener of `listenerPeer` (nothing for the
  // main socket), numbered and reported unless a cap refuses it: over a cap the peer learns it at
  // once, its connection closed, not left pending.
  void admit(int fd, const std::optional<Peer>& listenerPeer) {
    auto admitted = caps_.admit(fd, listenerPeer, clients_.size());
    if (!admitted) {
      ::close(fd);
      return;
    }
    auto client = std::make_unique<ServerConnection>(fd);
    const ConnectionID connection = nextID_++;
    if (!readiness_.add(fd, connection)) return;
    client->fromSandbox = listenerPeer.has_value();
    caps_.opened(client->fromSandbox, admitted->sandbox);
    client->sandbox = std::move(admitted->sandbox);
    clients_.emplace(connection, std::move(client));
    if (handOver_.keepsDeadlines()) deadlines_.add(connection, owner_.deadline);
    handOver_.opened(connection, admitted->peer);
  }

  void drop(ConnectionID id) {
    const auto found = clients_.find(id);
    if (found == clients_.end()) return;
    reader_.handOnLines();
    std::unique_ptr<ServerConnection> client = std::move(found->second);
    clients_.erase(found);
    reader_.release(*client);
    // A crowd that has gone leaves nothing behind.
    deadlines_.forgetClosed(clients_.size(),
                            [this](ConnectionID open) { return clients_.contains(open); });
    if (clients_.empty()) clients_.rehash(0);
    caps_.closed(client->fromSandbox, client->sandbox);
    // Closing the descriptor takes it out of the readiness set; an event already taken for it
    // finds no connection.
    client.reset();
    handOver_.closed(id);
  }

  void stopOnLoop() {
    deadlines_.clear();
    acceptor_.removeAll();
    if (std::exchange(mainListener_, std::nullopt)) {
      socket_file::removeIfOurs(path_, std::exchange(socketIdentity_, std::nullopt));
    }
    std::vector<ConnectionID> ids;
    ids.reserve(clients_.size());
    for (const auto& entry : clients_) ids.push_back(entry.first);
    for (const ConnectionID id : ids) drop(id);
    reader_.clear();
    readiness_.close();
    // Every close is handed on before stop() returns.
    handOver_.flush();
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
  std::optional<ListenerID> mainListener_;  // while listening
  std::optional<socket_file::Identity> socketIdentity_;
  ServerConnections clients_;
  ConnectionID nextID_ = 1;
  ConnectionCaps caps_;
  Acceptor acceptor_;
  ReadinessSet readiness_;
  DeadlineQueue deadlines_;
  EventHandOver handOver_;
  ConnectionReader reader_;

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
