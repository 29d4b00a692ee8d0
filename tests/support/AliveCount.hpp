#pragma once

#include <atomic>

namespace browser_bridge::testing {

// Counts the copies alive of what a loop's task holds: a task the loop drops must be destroyed,
// not leaked.
struct Held {
  static inline std::atomic<int> alive{0};
  Held() { ++alive; }
  Held(const Held&) { ++alive; }
  Held(Held&&) noexcept { ++alive; }
  ~Held() { --alive; }
};

}  // namespace browser_bridge::testing
