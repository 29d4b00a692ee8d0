#pragma once

#include <asio/io_context.hpp>

#include <chrono>

namespace browser_bridge::testing {

// Runs `io` on the calling thread, as the host application's main thread would, until `done`
// holds or `timeout` has passed. True when `done` held.
template <typename Predicate>
bool runLoopUntil(asio::io_context& io, Predicate&& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace browser_bridge::testing
