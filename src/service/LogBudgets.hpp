#pragma once

// The log's budgets for what peers make the service say. Owns each connection's budget of lines
// per interval and each sandbox's, which all connections from that sandbox share (so that neither
// one peer nor a sandbox that opens connections by the thousand floods the application's log),
// with the summary timers of what they dropped. On the loop's thread only. Refuses a line over
// either budget: it is counted, and the count told once the interval ends.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "browser_bridge/Log.hpp"
#include "service/ServiceParts.hpp"

namespace browser_bridge {

class LogBudgets {
 public:
  using ConnectionID = std::int64_t;

  // `log` outlives the budgets; `startTimer` starts the sandboxes' summary timers.
  LogBudgets(const Logger& log, StartTimer startTimer);
  ~LogBudgets();

  // Connection `id` opened, drawing also on the budget of `sandbox` (none when empty). An entry
  // of an earlier server under the same id leaves its sandbox's count first.
  void opened(ConnectionID id, std::string sandbox);
  // Logs `line` about connection `id` within its budget of lines and its sandbox's.
  void about(ConnectionID id, const std::string& line);
  // Whether the log takes one more line about a connection of `sandbox` in this interval.
  bool sandboxMayLog(const std::string& sandbox);
  // Connection `id` closed: tells what its budget held back, then `line` within its sandbox's
  // budget, and forgets the connection's budget.
  void closed(ConnectionID id, const std::string& line);

 private:
  struct ConnectionBudget {
    BootClock::time_point intervalStart{};
    int lines = 0;
    std::int64_t dropped = 0;
    std::string sandbox;  // whose budget it also draws on; empty for none
  };
  // The summary timer runs while lines are being dropped.
  struct SandboxBudget {
    BootClock::time_point intervalStart{};
    int lines = 0;
    std::int64_t dropped = 0;
    std::unique_ptr<MainLoop::Timer> summary;
    std::size_t connections = 0;  // open, of this sandbox
  };

  // The summary of the lines of `id` that its budget dropped, if any.
  void logDropped(ConnectionID id);
  // The summary of the lines about `sandbox`'s connections that its budget dropped, if any.
  void logSandboxDropped(const std::string& sandbox);
  // Forgets the budget of `sandbox` (after its summary) once it has no connection left and its
  // interval has ended.
  void forgetSandboxBudgetIfIdle(const std::string& sandbox);
  // A connection of `sandbox` (none when empty) opened, or closed.
  void joinSandboxBudget(const std::string& sandbox);
  void leaveSandboxBudget(const std::string& sandbox);

  const Logger& log_;
  const StartTimer startTimer_;
  std::map<ConnectionID, ConnectionBudget> connections_;
  std::map<std::string, SandboxBudget> sandboxes_;
  std::size_t sandboxesKept_ = 0;  // the budgets kept after the last look for idle ones
};

}  // namespace browser_bridge
