#pragma once

// The names and figures the socket server shares with its parts: what identifies a connection and
// a listener, who is at the other end, the batch of lines a turn hands on, the events and the
// callbacks that take them, and the caps. The
// parts include this, never the server, so that the server depends on its parts alone.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "browser_bridge/Bytes.hpp"
#include "browser_bridge/SandboxKind.hpp"
#include "wire/Framing.hpp"

namespace browser_bridge {

class ConnectionReader;

namespace server {

using ConnectionID = std::int64_t;
using ListenerID = std::int64_t;

// Who is at the other end of a new connection, read when it is accepted. On a listener added
// for a sandbox (addListener) it is that sandbox. On the main socket it is the sandbox the
// peer's process runs in (platform::peerSandbox: the process pinned with SO_PEERPIDFD, then
// /proc/<pid>/root/.flatpak-info for Flatpak, the AppArmor label "snap.<name>.…" for Snap).
// `unknown` when the process could not be looked at in full (gone, a zombie, a root that does
// not open, a Flatpak whose info names no app, facts that disagree): such a peer must not be
// taken for the user's own process.
struct Peer {
  using Sandbox = SandboxKind;

  Sandbox sandbox = Sandbox::none;
  std::string name;  // flatpak: the app id; snap: the snap's name; else empty

  bool operator==(const Peer&) const = default;
};

// Lines of several connections, read in one turn of the server's thread and handed on at
// once, in order for each connection. A batch holds a share of the server's backlog until it
// is destroyed (on any thread, also after the server has gone): while the batches alive hold
// more than the backlog allows, the server reads nothing, so a consumer that falls behind
// slows the peers down instead of piling up their lines. Move-only.
class LineBatch {
 public:
  class Backlog;

  LineBatch() = default;
  LineBatch(LineBatch&& other) noexcept;
  LineBatch& operator=(LineBatch&& other) noexcept;
  ~LineBatch();

  std::size_t size() const { return lines_.size(); }
  bool empty() const { return lines_.empty(); }
  ConnectionID id(std::size_t index) const { return lines_[index].id; }
  std::string_view line(std::size_t index) const {
    return std::string_view(bytes_).substr(lines_[index].offset, lines_[index].size);
  }

 private:
  friend class browser_bridge::ConnectionReader;  // fills the batch it hands on
  struct Entry {
    ConnectionID id;
    std::size_t offset;
    std::size_t size;
  };
  void release();

  std::string bytes_;
  std::vector<Entry> lines_;
  std::shared_ptr<Backlog> backlog_;  // while counted
};

// One event of the server: a connection opened (with its peer), lines read, a connection
// closed, or its greeting deadline come (see onDeadline).
struct Event {
  enum class Kind : std::uint8_t { opened, lines, closed, overdue };
  Kind kind = Kind::opened;
  ConnectionID id = 0;  // of the connection opened, closed or overdue
  Peer peer;            // who opened it
  LineBatch lines;      // the lines, for Kind::lines
};
// The events of one turn of the server's thread, in event order. Its batches of lines hold
// their share of the backlog until they go, as a LineBatch does.
using Events = std::vector<Event>;

// What the server tells its owner (BridgeSocketServer has these as its own members).
struct Callbacks {
  // Set these before start() and leave them alone while the server runs. When onOpenFrom is set
  // it is called in place of onOpen, with the peer; when onLines is set it is called in place of
  // onLine, with every line read in one turn. Every line handed on before onClose(I) that was
  // read from I comes before it: a batch is handed on before any later event.
  std::function<void(ConnectionID)> onOpen;
  std::function<void(ConnectionID, const Peer&)> onOpenFrom;
  std::function<void(ConnectionID, Bytes line)> onLine;
  std::function<void(LineBatch)> onLines;
  std::function<void(ConnectionID)> onClose;
  // When set, called once for each connection that is still open `deadline` after it opened
  // (the service closes those that have not greeted by then).
  std::function<void(ConnectionID)> onDeadline;
  std::chrono::milliseconds deadline{10'000};
  // When set, called in place of onOpen, onOpenFrom, onLines, onClose and onDeadline with every
  // event of one turn of the server's thread at once (deadlines are then always kept), so that a
  // consumer on another thread is woken once for them all. The order is the same as the separate
  // callbacks would have it: a connection's open before its lines, its close last, nothing after.
  std::function<void(Events)> onEvents;
};

// What the server may hold and take, so that no peer takes what the others need. The server has
// these as its own (BridgeSocketServer::maxConnections, ...).
struct Limits {
  // How much the batches alive may hold before the server stops reading: a bound on memory, and
  // on how long a line waits behind others once it has been read.
  static constexpr std::size_t maxBacklogLines = 1'024;
  static constexpr std::size_t maxBacklogBytes = 4 << 20;

  // What one peer may hold, so that no peer takes what the others need. A sandbox's own listener
  // is one peer. The figures in all are cut down at start() to what the process's descriptor
  // limit leaves after `descriptorHeadroom` (start() first raises the soft limit to the hard one).
  // Connections over a cap are accepted and closed at once, never left pending.
  //
  // Connections in all.
  static constexpr std::size_t maxConnections = 16'384;
  // Descriptors kept out of the connections' reach: listeners, the reserve, the log, the
  // application's own files.
  static constexpr std::size_t descriptorHeadroom = 64;
  // Connections of one sandbox: through its own listener, or, for a process found to run in a
  // sandbox, through the main socket.
  static constexpr std::size_t maxConnectionsPerSandbox = 64;
  // The share of all connections kept for the main socket, which the sandboxes' listeners
  // together never take, and the share kept for the sandboxes, which the main socket never takes.
  static constexpr std::size_t reservedShareDivisor = 4;  // a quarter each
  // Bytes of an unfinished line one connection may hold (a browser's message is at most 1 MiB).
  static constexpr std::size_t maxLineBytes =
      static_cast<std::size_t>(ChromeFraming::maxMessageBytes);
  // Bytes of unfinished lines all connections together may hold. Past it the connection that
  // holds the most (so more than its share) is dropped.
  static constexpr std::size_t maxBufferedBytes = 16 << 20;
};

}  // namespace server
}  // namespace browser_bridge
