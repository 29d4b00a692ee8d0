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
#include "service/ServerVocabulary.hpp"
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
class BridgeSocketServer : public server::Limits, public server::Callbacks {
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

  using ConnectionID = server::ConnectionID;
  using ListenerID = server::ListenerID;
  using Peer = server::Peer;
  using LineBatch = server::LineBatch;
  using Event = server::Event;
  using Events = server::Events;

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
