#pragma once

// The socket server's read path. Owns the turns of the connections that have bytes to read, the
// read buffer, the connections' unfinished lines (LineSplitter), and the batch of lines read in
// this turn with its share of the consumer's backlog. On the server's loop thread only, but for
// the backlog's wake-up, which a batch released on any thread may give. Refuses to read while
// the consumer's backlog is full (only quiet peers then, up to twice the backlog), and reads no
// more from a connection after a failed write than its peer had sent by then.

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include <asio/io_context.hpp>

#include "service/EventHandOver.hpp"
#include "service/LineSplitter.hpp"
#include "service/ServerConnection.hpp"
#include "service/ServerVocabulary.hpp"
#include "service/TurnQueue.hpp"

namespace browser_bridge {

class ConnectionReader {
 public:
  using ConnectionID = server::ConnectionID;

  // Reads the connections in `clients` on `io`'s thread and hands their lines on through
  // `handOver` in batches (or one by one to `owner`'s onLine); `drop` ends a connection that has
  // ended or broke a rule.
  ConnectionReader(asio::io_context& io, ServerConnections& clients, server::Callbacks& owner,
                   EventHandOver& handOver, std::function<void(ConnectionID)> drop);
  ConnectionReader(const ConnectionReader&) = delete;
  ConnectionReader& operator=(const ConnectionReader&) = delete;

  // Batches may outlive the server: from this call on, their release wakes nobody.
  void stopWaking();

  // Queues connection `id` for a read; an end its peer made is noted even when the connection is
  // queued already: its read may have been taken before the end came, and nothing more says so.
  void becameReadable(ConnectionID id, bool ended);
  // Asks for a turn of reads, unless one is asked already.
  void scheduleTurn();
  // A write to connection `id` failed: its peer has gone or does not read. What it had sent until
  // then is still read and handed on, in its turn, before the connection is dropped.
  void writeFailed(ConnectionID id, ServerConnection& client);
  // Writes `line` (framed) to connection `id` at once, unless it has gone or a write to it failed
  // before; a write that fails is handled as writeFailed() says.
  void write(ConnectionID id, std::string_view line);
  // Hands the lines read so far on, before any other event, so that nothing overtakes them.
  void handOnLines();
  // Connection `client` is gone from the server: its unfinished line goes too.
  void release(ServerConnection& client) { splitter_.release(client); }
  // The server stops: no connection waits for a turn.
  void clear() { turns_.clear(); }

  std::size_t bufferedBytes() const { return splitter_.bufferedBytes(); }

 private:
  static constexpr std::size_t readChunkBytes = 16'384;
  // How many reads one turn of the loop makes, over all connections, before it hands on its
  // lines and lets sends, accepts and timers run.
  static constexpr int readsPerTurn = 64;
  // A batch is handed on early once it holds this many lines.
  static constexpr std::size_t linesPerBatch = 256;

  void readTurn();
  // One read from connection `id`; its lines join the batch (or go to onLine one by one).
  void readOnce(ConnectionID id);
  // Whether connection `client`, which has just given `count` bytes, is read again in a later
  // turn, and whether this read was its last (after a failed write).
  bool requeue(ConnectionID id, ServerConnection& client, std::size_t count);
  void hand(ConnectionID id, std::span<const std::string_view> lines);
  void appendLines(ConnectionID id, std::span<const std::string_view> lines);

  asio::io_context& io_;
  ServerConnections& clients_;
  server::Callbacks& owner_;
  EventHandOver& handOver_;
  const std::function<void(ConnectionID)> drop_;
  TurnQueue turns_;
  bool turnScheduled_ = false;
  std::array<char, readChunkBytes> readBuffer_{};
  LineSplitter splitter_;
  server::LineBatch batch_;  // read in this turn, not handed on yet
  const std::shared_ptr<server::LineBatch::Backlog> backlog_;
};

}  // namespace browser_bridge
