#pragma once

// The service's tap verdicts. Owns the arbiter of the extensions' tap reports and the verdicts
// waiting for one, each with its timer. On the loop's thread only. Refuses a report that speaks
// for another application than the frontmost one a verdict asks about, and one further than the
// arbiter's window from the tap; a verdict that finds none in time is a timeout.

#include <map>
#include <optional>
#include <string>

#include "browser_bridge/BridgeMessage.hpp"
#include "browser_bridge/Log.hpp"
#include "browser_bridge/TapArbiter.hpp"
#include "service/ServiceParts.hpp"

namespace browser_bridge {

class TapVerdicts {
 public:
  // Nothing for a verdict on every report, else the application whose reports alone count
  // (itself absent: nobody's).
  using Frontmost = std::optional<std::optional<std::string>>;

  // `log` outlives the verdicts; `startTimer` starts the waits' timers.
  TapVerdicts(const Logger& log, StartTimer startTimer);
  ~TapVerdicts();

  // Begins the verdict on a tap at `tapAt`: completes at once when `cancelled`, when a kept
  // report answers it or when its time has passed already, else waits under `key`. Returns
  // whether it waits.
  bool begin(RequestKey key, Instant tapAt, Frontmost frontmost, bool cancelled,
             Completion<TapVerdict> completion);
  // A report from the extension, received at `now`, speaking for `source` (`key` is its key,
  // when known already); completes the waiters it answers.
  void reported(const Tap& tap, Instant now, const TapSource& source,
                const TapArbiter::SourceKey* key);
  // Ends the verdict waiting under `key` as a timeout; false when none waits under it.
  bool cancel(RequestKey key);
  bool contains(RequestKey key) const { return waiters_.contains(key); }

 private:
  struct Waiter {
    Instant tapAt;
    Frontmost frontmost;
    Instant start;
    Completion<TapVerdict> completion;
    std::unique_ptr<MainLoop::Timer> timer;
  };

  void finish(Waiter& waiter, TapVerdict verdict);
  // The kept report that answers `waiter`, taken from the arbiter, or nothing.
  std::optional<TapReport> takeReport(const Waiter& waiter);

  const Logger& log_;
  const StartTimer startTimer_;
  TapArbiter arbiter_;
  std::map<RequestKey, Waiter> waiters_;
};

}  // namespace browser_bridge
