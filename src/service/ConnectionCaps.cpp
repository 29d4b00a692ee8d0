/*
 * Turns the process's descriptor limit into a ceiling on connections and checks newcomers against
 * it. admit() only decides: the tallies move in opened() and closed(), which need the same
 * arguments for the same connection, or the counts drift. The total is not kept here but passed in
 * as `open`.
 */
#include "service/ConnectionCaps.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <utility>

#include "platform/System.hpp"

namespace browser_bridge {
namespace {

// Which sandbox the process at the other end of `fd` runs in.
server::Peer peerOf(int fd) {
  auto found = platform::peerSandbox(fd);
  return {found.kind, std::move(found.name)};
}

// Raises the soft descriptor limit to the hard one, and gives the soft limit then in force.
std::size_t raiseDescriptorLimit() {
  struct rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1'024;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < limit.rlim_max) {
    // Raised in a copy, so that when setrlimit fails the old soft limit is the one reported.
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return static_cast<std::size_t>(-1);
  return static_cast<std::size_t>(limit.rlim_cur);
}

// A sandbox's key among the connections of the main socket.
std::string sandboxKey(const server::Peer& peer) {
  // The kind's number in front keeps equal names of different kinds apart.
  return std::to_string(static_cast<int>(peer.sandbox)) + ":" + peer.name;
}

}  // namespace

std::size_t ConnectionCaps::limitNow() {
  const std::size_t descriptors = raiseDescriptorLimit();
  const std::size_t headroom = server::Limits::descriptorHeadroom;
  // The subtraction is guarded because unsigned values would wrap below zero. The floor keeps each
  // side's reserved share at two or more, even with few descriptors.
  return std::max<std::size_t>(
      std::min(server::Limits::maxConnections, descriptors > headroom ? descriptors - headroom : 0),
      2 * server::Limits::reservedShareDivisor);
}

std::optional<ConnectionCaps::Admission> ConnectionCaps::admit(
    int fd, const std::optional<server::Peer>& listenerPeer, std::size_t open) const {
  // Checked first, so a full server does not look at the peer at all.
  if (!hasRoom(listenerPeer.has_value(), open)) return std::nullopt;
  Admission admitted{listenerPeer ? *listenerPeer : peerOf(fd), {}};
  if (admitted.peer.sandbox != server::Peer::Sandbox::none) {
    admitted.sandbox = sandboxKey(admitted.peer);
    if (sandboxFull(admitted.sandbox)) return std::nullopt;
  }
  return admitted;
}

bool ConnectionCaps::hasRoom(bool fromSandbox, std::size_t open) const {
  if (open >= limit_) return false;
  // With a limit of 100 and a divisor of 4, either side stops at 75, leaving 25 for the other.
  const std::size_t side = limit_ - limit_ / server::Limits::reservedShareDivisor;
  return (fromSandbox ? sandboxed_ : main_) < side;
}

bool ConnectionCaps::sandboxFull(const std::string& sandbox) const {
  if (sandbox.empty()) return false;
  const auto counted = bySandbox_.find(sandbox);
  return counted != bySandbox_.end() && counted->second >= server::Limits::maxConnectionsPerSandbox;
}

void ConnectionCaps::opened(bool fromSandbox, const std::string& sandbox) {
  (fromSandbox ? sandboxed_ : main_) += 1;
  if (!sandbox.empty()) ++bySandbox_[sandbox];
}

void ConnectionCaps::closed(bool fromSandbox, const std::string& sandbox) {
  (fromSandbox ? sandboxed_ : main_) -= 1;
  if (sandbox.empty()) return;
  const auto counted = bySandbox_.find(sandbox);
  // Erased at zero, so the map holds only sandboxes with open connections.
  if (counted != bySandbox_.end() && --counted->second == 0) bySandbox_.erase(counted);
}

}  // namespace browser_bridge
