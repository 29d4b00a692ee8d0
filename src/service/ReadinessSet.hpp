#pragma once

#include <cstdint>
#include <functional>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "service/ServerVocabulary.hpp"

namespace browser_bridge {

// The connections' readiness, in an epoll set of the server's own that the event loop sees as a
// single descriptor. Edge-triggered: an event for every arrival. The set is drained before the
// loop waits on it again (its own readiness is reported on a change only); a set still full after
// a few rounds is taken up again after the loop's other work. Every hang-up an event reports is
// passed on with it, also for a connection already waiting for its turn. Made at start, closed at
// stop; used on the server's thread only.
class ReadinessSet {
 public:
  using ConnectionID = server::ConnectionID;
  // A connection became readable; `ended` when the event says its peer hung up or failed.
  using Ready = std::function<void(ConnectionID, bool ended)>;

  // `taken` is called after each take of events.
  ReadinessSet(asio::io_context& io, Ready ready, std::function<void()> taken);

  // Makes the set and starts watching it; 0, or the error. Harmless when open.
  int open();
  void close();
  bool isOpen() const { return set_.is_open(); }

  // Watches `fd` for connection `id`. Closing the descriptor takes it out of the set.
  bool add(int fd, ConnectionID id);

 private:
  void watch();
  void take();

  asio::io_context& io_;
  asio::posix::stream_descriptor set_;
  std::uint64_t generation_ = 0;  // counts the sets made, so that old work finds none
  Ready ready_;
  std::function<void()> taken_;
};

}  // namespace browser_bridge
