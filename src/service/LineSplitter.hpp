#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "browser_bridge/Bytes.hpp"
#include "service/ServerConnection.hpp"

namespace browser_bridge {

// Splits what the server reads from a connection into lines, straight from the read buffer, and
// keeps the unfinished ends of lines within their budgets: a connection past maxLineBytes is
// dropped, and past maxBufferedBytes in all the peer holding the most loses its connection holding
// the most, until what is held fits again. A sandbox (its listener, or its processes on the main
// socket) is one peer however many connections it has; each of the user's own unsandboxed
// connections is a peer of its own. Drops go through the server (`drop`), which releases the
// dropped connection's tail here. Used on the server's thread only.
class LineSplitter {
 public:
  using ConnectionID = server::ConnectionID;

  LineSplitter(const ServerConnections& connections, std::function<void(ConnectionID)> drop)
      : connections_(connections), drop_(std::move(drop)) {}

  // The lines that `chunk`, read from connection `id`, completes, without their terminators
  // (one carriage return before the line feed goes; empty lines are skipped): views into `chunk`,
  // or into this splitter's own buffer for a line that began in an earlier read, valid until
  // done(). What follows the last line feed becomes the connection's tail. Nothing when a budget
  // dropped the connection; its lines are then lost.
  std::optional<std::span<const std::string_view>> split(ConnectionID id,
                                                         ServerConnection& connection,
                                                         std::string_view chunk);

  // The lines of the last split have been handed on.
  void done();

  // Forgets the tail of `connection`, which is going.
  void release(ServerConnection& connection);

  // The bytes of unfinished lines held for all connections.
  std::size_t bufferedBytes() const { return bufferedBytes_; }

 private:
  void addLine(std::string_view line);
  bool hold(ConnectionID id, ServerConnection& connection, std::string_view rest);
  ConnectionID largestOfLargestPeer() const;

  const ServerConnections& connections_;
  const std::function<void(ConnectionID)> drop_;
  std::size_t bufferedBytes_ = 0;
  Bytes completed_;  // a line that began in an earlier read, while its view is handed on
  std::vector<std::string_view> lines_;  // the lines of the current split
};

}  // namespace browser_bridge
