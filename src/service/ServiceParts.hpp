#pragma once

// What the bridge service's parts share: the key of a waiting request, its completion, and the
// timers that end its wait. Vocabulary only; each part keeps its own state.

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>

#include "browser_bridge/Instant.hpp"
#include "browser_bridge/MainLoop.hpp"
#include "browser_bridge/MoveOnlyFunction.hpp"

namespace browser_bridge {

// Which start() made the server an event came from: 1 for the first server, then 2, ...
using ServerGeneration = std::uint64_t;

// A random 128-bit key of a waiting request (a verdict or a translation: one key space for both,
// so that a cancellation names one request whatever its kind).
struct RequestKey {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  auto operator<=>(const RequestKey&) const = default;
};

// A one-shot completion, called on the loop's thread.
template <typename T>
using Completion = MoveOnlyFunction<void(T)>;

// Runs `action` on the loop's thread after `after`, unless the timer returned is destroyed first.
// The part that waits owns the timer, so that ending the wait otherwise cancels it; the service's
// timers hold the service weakly, so a timer left pending keeps nothing alive.
using StartTimer =
    std::function<std::unique_ptr<MainLoop::Timer>(Seconds after, std::function<void()> action)>;

// The timer duration for `after`, in the clock's unit: nothing negative or NaN, and capped far
// below the clock's range so that a silly timeout cannot overflow it.
BootClock::duration timerDuration(Seconds after);

}  // namespace browser_bridge
