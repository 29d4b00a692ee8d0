#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "service/ServerVocabulary.hpp"

namespace browser_bridge {

// How many connections the server takes, and from whom: in all (the limit set at start), through
// the main socket and through the sandboxes' listeners (each side keeps a share that the other
// never takes), and from each sandbox. A connection over a cap is refused by the caller. Counts
// only; used on the server's thread.
class ConnectionCaps {
 public:
  // The connections the server takes in all: what the process's descriptor limit leaves after
  // the headroom, once the soft limit is raised to the hard one (which this does).
  static std::size_t limitNow();

  void setLimit(std::size_t limit) { limit_ = limit; }
  std::size_t limit() const { return limit_; }

  // Whether a new connection through the main socket, or through a sandbox's listener, is within
  // the connections in all (`open` of them now) and leaves the other side its share.
  bool hasRoom(bool fromSandbox, std::size_t open) const;

  // Whether the sandbox of key `sandbox` holds all the connections it may (none for an empty key).
  bool sandboxFull(const std::string& sandbox) const;

  // Who a connection accepted through a listener of `listenerPeer` (nothing for the main socket)
  // is, and the key of its sandbox (empty for none), unless a cap refuses it (`open` connections
  // now). A sandbox's own listener says who the peer is: only that sandbox can reach it, and
  // nothing its process shows is asked. On the main socket the process at the other end of `fd`
  // is looked at (platform::peerSandbox).
  struct Admission {
    server::Peer peer;
    std::string sandbox;
  };
  std::optional<Admission> admit(int fd, const std::optional<server::Peer>& listenerPeer,
                                 std::size_t open) const;

  void opened(bool fromSandbox, const std::string& sandbox);
  void closed(bool fromSandbox, const std::string& sandbox);

 private:
  std::size_t limit_ = server::Limits::maxConnections;
  std::size_t main_ = 0;       // through the main socket
  std::size_t sandboxed_ = 0;  // through sandboxes' listeners
  std::map<std::string, std::size_t> bySandbox_;
};

}  // namespace browser_bridge
