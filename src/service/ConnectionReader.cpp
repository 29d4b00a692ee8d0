#include "service/ConnectionReader.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include <asio/post.hpp>

#include "service/LineBacklog.hpp"
#include "wire/UnixSocket.hpp"

namespace browser_bridge {

ConnectionReader::ConnectionReader(asio::io_context& io, ServerConnections& clients,
                                   server::Callbacks& owner, EventHandOver& handOver,
                                   std::function<void(ConnectionID)> drop)
    : io_(io),
      clients_(clients),
      owner_(owner),
      handOver_(handOver),
      drop_(std::move(drop)),
      splitter_(clients_, drop_),
      backlog_(std::make_shared<server::LineBatch::Backlog>()) {
  backlog_->setWake([this] { asio::post(io_, [this] { scheduleTurn(); }); });
}

void ConnectionReader::stopWaking() {
  backlog_->setWake(nullptr);
}

void ConnectionReader::becameReadable(ConnectionID id, bool ended) {
  const auto found = clients_.find(id);
  if (found == clients_.end()) return;
  ServerConnection& client = *found->second;
  if (ended) client.ending = true;
  if (!client.turn.queued) turns_.queue(id, client.turn);
}

// The lines of a turn go on in one batch. While the consumer's backlog is full only quiet peers
// are read (up to twice the backlog), so their lines go ahead of the flooders' next chunks: the
// flooders' further bytes wait in their sockets, and they are slowed down first.
void ConnectionReader::scheduleTurn() {
  if (turnScheduled_) return;
  turnScheduled_ = true;
  asio::post(io_, [this] {
    turnScheduled_ = false;
    readTurn();
  });
}

void ConnectionReader::readTurn() {
  turns_.beginTurn();
  for (int reads = 0; reads < readsPerTurn; ++reads) {
    const bool batches = handOver_.batches();
    const bool quiet = turns_.hasQuiet() && !(batches && backlog_->overfull());
    if (!quiet && batches && backlog_->stallIfFull()) break;
    const auto id = turns_.next(quiet);
    if (!id) break;
    readOnce(*id);
    // What a quiet peer said goes on at once, not after the others' next chunks.
    if (quiet || batch_.size() >= linesPerBatch) {
      handOnLines();
      handOver_.flush();
    }
  }
  handOnLines();
  handOver_.flush();
  if (!backlog_->stalled() && !turns_.empty()) scheduleTurn();
}

void ConnectionReader::readOnce(ConnectionID id) {
  const auto found = clients_.find(id);
  if (found == clients_.end()) return;
  ServerConnection& client = *found->second;
  turns_.reading(client.turn);
  const ssize_t count = ::read(client.fd.get(), readBuffer_.data(), readBuffer_.size());
  if (count == 0) {
    drop_(id);
    return;
  }
  if (count < 0) {
    const int error = errno;
    if (error == EINTR) {
      turns_.queue(id, client.turn);
    } else if ((error != EAGAIN && error != EWOULDBLOCK) || client.ending) {
      drop_(id);
    }
    return;
  }
  const auto lines = splitter_.split(
      id, client, std::string_view(readBuffer_.data(), static_cast<std::size_t>(count)));
  if (!lines) return;
  const bool last = requeue(id, client, static_cast<std::size_t>(count));
  hand(id, *lines);
  splitter_.done();
  if (last) drop_(id);
}

// A short read emptied the socket: the connection's next arrival brings it back. A full one may
// have left more, read in its next turn, and so may a peer that has ended, whose end of stream is
// read next. After a failed write only what the peer had sent by then is read.
bool ConnectionReader::requeue(ConnectionID id, ServerConnection& client, std::size_t count) {
  bool last = false;
  if (client.writeFailed) {
    client.leftToRead -= std::min(client.leftToRead, count);
    last = client.leftToRead == 0;
  }
  if (!last && (client.ending || count == readBuffer_.size())) turns_.queue(id, client.turn);
  return last;
}

void ConnectionReader::hand(ConnectionID id, std::span<const std::string_view> lines) {
  if (handOver_.batches()) {
    appendLines(id, lines);
    return;
  }
  // Copied first: a callback may drop the connection.
  std::vector<Bytes> copies(lines.begin(), lines.end());
  for (Bytes& line : copies) {
    if (owner_.onLine) owner_.onLine(id, std::move(line));
    if (!clients_.contains(id)) break;
  }
}

void ConnectionReader::writeFailed(ConnectionID id, ServerConnection& client) {
  int pending = 0;
  if (::ioctl(client.fd.get(), FIONREAD, &pending) != 0 || pending <= 0) {
    drop_(id);
    return;
  }
  client.writeFailed = true;
  client.ending = true;
  client.leftToRead = static_cast<std::size_t>(pending);
  if (!client.turn.queued) turns_.queue(id, client.turn);
  scheduleTurn();
}

void ConnectionReader::appendLines(ConnectionID id, std::span<const std::string_view> lines) {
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

void ConnectionReader::handOnLines() {
  if (batch_.empty() || !handOver_.batches()) return;
  auto batch = std::exchange(batch_, server::LineBatch());
  batch_.bytes_.reserve(batch.bytes_.size());
  batch_.lines_.reserve(batch.lines_.size());
  handOver_.lines(std::move(batch));
}

void ConnectionReader::write(ConnectionID id, std::string_view line) {
  const auto found = clients_.find(id);
  if (found == clients_.end() || found->second->writeFailed) return;
  if (!UnixSocket::writeAll(found->second->fd.get(), line)) writeFailed(id, *found->second);
}

}  // namespace browser_bridge
