#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

namespace browser_bridge {

// Seconds as a double, the unit of every duration the bridge exchanges with its caller.
using Seconds = std::chrono::duration<double>;

// A point in wall-clock time held as double-precision seconds since the Unix epoch.
using Instant = std::chrono::time_point<std::chrono::system_clock, Seconds>;

// The current wall-clock instant.
inline Instant currentInstant() {
  return std::chrono::time_point_cast<Seconds>(std::chrono::system_clock::now());
}

// Builds the instant that lies `milliseconds` after the Unix epoch (fractions are kept).
inline Instant instantFromMilliseconds(double milliseconds) {
  return Instant(Seconds(milliseconds / 1000.0));
}

// Seconds since the Unix epoch.
inline double secondsSinceEpoch(Instant instant) {
  return instant.time_since_epoch().count();
}

// A monotonic clock that keeps counting while the machine sleeps (CLOCK_BOOTTIME). Timers that
// must fire after a real span of time (tap deadlines, translation timeouts) run on it.
struct BootClock {
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};

}  // namespace browser_bridge
