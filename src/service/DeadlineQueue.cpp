/*
 * Keeps deadlines first in, first out behind one timer. The timer's handler takes off whatever is
 * due, then arms itself for the new front, and stops when the queue is empty.
 */
#include "service/DeadlineQueue.hpp"

#include <algorithm>

namespace browser_bridge {

void DeadlineQueue::add(ConnectionID id, std::chrono::milliseconds after) {
  deadlines_.push_back({std::chrono::steady_clock::now() + after, id});
  if (deadlines_.size() == 1) arm();
}

void DeadlineQueue::arm() {
  if (deadlines_.empty()) return;
  // Setting the expiry cancels a wait still pending, whose handler then returns on its error.
  timer_.expires_at(deadlines_.front().first);
  timer_.async_wait([this](const asio::error_code& error) {
    if (error) return;
    const auto now = std::chrono::steady_clock::now();
    while (!deadlines_.empty() && deadlines_.front().first <= now) {
      const ConnectionID id = deadlines_.front().second;
      deadlines_.pop_front();
      due_(id);
    }
    arm();
  });
}

void DeadlineQueue::forgetClosed(std::size_t open,
                                 const std::function<bool(ConnectionID)>& isOpen) {
  // With 10 connections open nothing is scanned until 85 deadlines are held.
  if (deadlines_.size() <= 2 * open + 64) return;
  std::erase_if(deadlines_, [&](const auto& due) { return !isOpen(due.second); });
  if (deadlines_.empty()) decltype(deadlines_)().swap(deadlines_);
}

void DeadlineQueue::clear() {
  timer_.cancel();
  deadlines_.clear();
}

}  // namespace browser_bridge
