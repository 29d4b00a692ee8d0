#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "service/ServerVocabulary.hpp"

namespace browser_bridge {

// The server's listening sockets and the accepting of their connections: the main socket and the
// sandboxes' own, each accepted until its backlog is empty, in turn, on the server's one thread.
// Out of descriptors or memory the listeners rest together and try again; a shortage of
// descriptors that lasts is met with a reserve descriptor, given up for a moment to take each
// pending connection and close it, so that no peer waits unanswered. A peer of another user is
// closed before anything else hears of it. What becomes of an accepted connection is the server's
// (`admit`). Used on the server's thread only.
class Acceptor {
 public:
  using ListenerID = server::ListenerID;
  using Peer = server::Peer;
  // Takes over an accepted connection `fd` of this user, with the peer its listener names
  // (nothing for the main socket, whose peers' processes are looked at).
  using Admit = std::function<void(int fd, const std::optional<Peer>& listenerPeer)>;

  Acceptor(asio::io_context& io, Admit admit);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // Takes over the listening socket `fd` as listener `id` (closed on failure) and waits for its
  // connections. Gives 0, or the error of handing it to the loop.
  int add(ListenerID id, int fd, std::optional<Peer> peer);
  // Closes listener `id`; a wait or rest of it that is pending finds nothing.
  void remove(ListenerID id);
  // Closes every listener and ends a rest.
  void removeAll();
  // Holds the reserve descriptor again, if it could not be had before.
  void holdReserve();

 private:
  struct Listener {
    Listener(asio::io_context& io, std::optional<Peer> peer) : socket(io), peer(std::move(peer)) {}
    asio::posix::stream_descriptor socket;
    const std::optional<Peer> peer;
  };

  void watch(ListenerID id);
  void acceptPending(ListenerID id);
  int refuseWithReserve(Listener& listener);
  void rest(ListenerID id);

  asio::io_context& io_;
  Admit admit_;
  std::unordered_map<ListenerID, std::unique_ptr<Listener>> listeners_;
  asio::steady_timer retry_;
  std::vector<ListenerID> resting_;  // waiting for retry_
  int reserve_ = -1;
  std::optional<std::chrono::steady_clock::time_point> shortSince_;  // out of descriptors since
};

}  // namespace browser_bridge
