#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "browser_bridge/Bytes.hpp"
#include "browser_bridge/FileManager.hpp"
#include "browser_bridge/SandboxKind.hpp"
#include "wire/Framing.hpp"
#include "wire/UnixSocket.hpp"

namespace browser_bridge {

// The application's end of the bridge socket. It listens at a path, accepts any number of helper
// connections, numbers them from 1 (never reusing a number for the server's life, also across
// stop() and start()), splits each connection's bytes into lines and reports open, line and close
// events. Lines are opaque bytes here.
//
// All socket work runs on one private serial queue: an event loop on a thread the server owns
// from construction to destruction. The callbacks are called on that thread, one at a time, in
// event order (a connection's open before its lines, its close last, nothing after its close).
// Callbacks may call send(); they should leave start(), stop() and connectionCount() to other
// threads (called from a callback these run at once instead of waiting), and must never destroy
// the server.
//
// Only the owner may talk to the bridge: every accepted peer's user id is read from the socket
// (SO_PEERCRED), and a peer whose user id differs from this process's effective user id is closed
// at once, without an identifier and without onOpen. The socket file has mode 0600 and a folder
// created by start() mode 0700 as well.
//
// The server logs nothing.
class ConnectionReader;

class BridgeSocketServer {
  class Impl;

 public:
  // Why start() failed: the socket's folder could not be created, or the socket could not be set
  // up.
  struct StartError {
    std::variant<FileError, UnixSocketError> cause;

    // The file manager's message, or the socket error's case and values.
    std::string description() const;
    bool operator==(const StartError&) const = default;
  };

  using ConnectionID = std::int64_t;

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
    friend class BridgeSocketServer;
    friend class BridgeSocketServer::Impl;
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

  // A server for the socket at `path`. Touches nothing on disk. `fileManager` creates the
  // socket's folder and must outlive the server.
  explicit BridgeSocketServer(std::string path,
                              FileManager& fileManager = FileManager::defaultManager());

  // Stops first when still listening (every open connection still gets onClose), then ends the
  // server's thread.
  ~BridgeSocketServer();

  BridgeSocketServer(const BridgeSocketServer&) = delete;
  BridgeSocketServer& operator=(const BridgeSocketServer&) = delete;

  const std::string& path() const;

  // Creates the socket's folder with any missing parents (mode 0700 for what is created here)
  // and listens (socket file mode 0600, non-blocking; see UnixSocket::listen for a file already
  // at the path: a live socket of another application makes this fail with
  // system("bind", EADDRINUSE) and stays). Refuses a folder owned by another user (root aside)
  // or writable by group or others without the sticky bit, with a FileError (EPERM) that says
  // so. Returns once the listener is installed on the server's thread. On failure nothing
  // listens and the error says why: the file manager's error, or the socket's. Not to be called
  // while listening.
  std::expected<void, StartError> start();

  // Stops listening, on every listener, removes the socket file while it is still the one
  // start() made (same device and inode) and drops every connection (onClose for each). Returns
  // when done. Harmless when not listening.
  void stop();

  using ListenerID = std::int64_t;

  // While listening, also accepts connections on the listening Unix socket `fd`, which the server
  // takes over (made non-blocking, closed by removeListener or stop()). Every connection
  // accepted there is from `peer`, whatever its process shows: the socket is one that only that
  // sandbox can reach, so its process is not looked at. The file the socket is bound to is the
  // caller's to remove. The one loop thread accepts on all listeners. Returns at once with the
  // listener's id (never reused), without waiting for the server's thread, so that it may be
  // called from a thread the callbacks wait for; when the server does not listen by the time
  // the thread takes it up, `fd` is closed and the id names nothing. Callable from any thread.
  ListenerID addListener(int fd, Peer peer);

  // Stops accepting on a listener given by addListener and closes its socket; its connections
  // stay open. An id that names nothing, or the main listener's, is ignored. Returns at once;
  // done on the server's thread after every earlier addListener. Callable from any thread.
  void removeListener(ListenerID id);

  // Queues `bytes` plus one line feed for connection `id` and returns at once. A connection that
  // has gone is ignored; one whose socket cannot take the whole line at once is dropped (onClose):
  // there is no output queue, so a peer that does not read never blocks the server. Lines to one
  // connection leave in the order of the calls. Callable from any thread, callbacks included.
  void send(std::string_view bytes, ConnectionID id);

  // Drops connection `id` (onClose follows), as if its peer had closed it. A connection that has
  // gone is ignored. Returns at once. Callable from any thread, callbacks included.
  void disconnect(ConnectionID id);

  // The number of open connections, read on the server's thread.
  std::size_t connectionCount();

  // The bytes of unfinished lines held for all connections, read on the server's thread.
  std::size_t bufferedBytes();

  // The connections in all that the server takes while listening (maxConnections, cut down to
  // the descriptor limit at start()), read on the server's thread.
  std::size_t connectionLimit();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace browser_bridge
