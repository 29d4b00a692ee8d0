#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "browser_bridge/Bytes.hpp"
#include "platform/FileDescriptor.hpp"
#include "service/ServerVocabulary.hpp"

namespace browser_bridge {

// Where a connection stands in the server's read queues (TurnQueue).
struct TurnPlace {
  std::uint64_t readTurn = 0;  // the turn that last read it
  bool queued = false;         // waiting for its next read, at most once
};

// An open connection of the server. It holds no buffer but the unfinished end of its last line.
// Its readiness is watched in the server's own set (ReadinessSet), not one by one by the event
// loop, which would keep bookkeeping for every descriptor it ever watched. Touched on the
// server's thread only.
struct ServerConnection {
  explicit ServerConnection(int descriptor) : fd(descriptor) {}
  platform::FileDescriptor fd;
  Bytes tail;  // bytes after its last line feed
  TurnPlace turn;
  // The peer has gone, or shut its end, or a write to it failed: what it sent before is read to
  // the end and handed on, then the connection is dropped. Readiness is taken edge by edge, so the
  // end of its stream may have come with its last bytes and signal nothing more.
  bool ending = false;
  bool writeFailed = false;    // no more is written to it
  std::size_t leftToRead = 0;  // after a failed write: the bytes it had sent until then
  bool fromSandbox = false;    // counted among the sandboxes' connections, else the main's
  std::string sandbox;         // its sandbox's key, when it has one: the peer it belongs to
};

using ServerConnections =
    std::unordered_map<server::ConnectionID, std::unique_ptr<ServerConnection>>;

}  // namespace browser_bridge
