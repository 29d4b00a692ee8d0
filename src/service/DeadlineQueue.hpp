#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "service/ServerVocabulary.hpp"

namespace browser_bridge {

// When each connection's time to greet is up. Deadlines come due in the order the connections
// opened, so one timer serves them all, armed for the earliest. What comes due is handed to
// `due`, which finds out whether that connection is still open. Used on the server's thread.
class DeadlineQueue {
 public:
  using ConnectionID = server::ConnectionID;

  DeadlineQueue(asio::io_context& io, std::function<void(ConnectionID)> due)
      : timer_(io), due_(std::move(due)) {}

  void add(ConnectionID id, std::chrono::milliseconds after);

  // Forgets the deadlines of closed connections once they outnumber the `open` ones, so that
  // what is kept follows the connections open, not those opened in the last deadline's time: a
  // crowd that has gone leaves nothing, and its memory can go back to the system at once.
  void forgetClosed(std::size_t open, const std::function<bool(ConnectionID)>& isOpen);

  // Forgets every deadline; the timer fires no more until the next add.
  void clear();

 private:
  void arm();

  asio::steady_timer timer_;
  std::function<void(ConnectionID)> due_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, ConnectionID>> deadlines_;
};

}  // namespace browser_bridge
