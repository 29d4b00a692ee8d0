#include "service/LogBudgets.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "browser_bridge/BridgeServiceValues.hpp"
#include "service/LogField.hpp"

namespace browser_bridge {

namespace {

constexpr auto logInterval = BridgeServiceValues::logInterval;

}  // namespace

LogBudgets::LogBudgets(const Logger& log, StartTimer startTimer)
    : log_(log), startTimer_(std::move(startTimer)) {}

LogBudgets::~LogBudgets() = default;

void LogBudgets::opened(ConnectionID id, std::string sandbox) {
  if (const auto earlier = connections_.find(id); earlier != connections_.end()) {
    leaveSandboxBudget(earlier->second.sandbox);
  }
  joinSandboxBudget(sandbox);
  connections_.insert_or_assign(id, ConnectionBudget{.sandbox = std::move(sandbox)});
}

void LogBudgets::about(ConnectionID id, const std::string& line) {
  const auto now = BootClock::now();
  auto& budget = connections_[id];
  if (now - budget.intervalStart >= timerDuration(logInterval)) {
    logDropped(id);
    budget.intervalStart = now;
    budget.lines = 0;
  }
  if (budget.lines >= BridgeServiceValues::logLinesPerConnection) {
    ++budget.dropped;
    return;
  }
  if (!budget.sandbox.empty() && !sandboxMayLog(budget.sandbox)) return;
  ++budget.lines;
  log_.info(line);
}

bool LogBudgets::sandboxMayLog(const std::string& sandbox) {
  const auto now = BootClock::now();
  auto& budget = sandboxes_[sandbox];
  const auto interval = timerDuration(logInterval);
  if (now - budget.intervalStart >= interval) {
    logSandboxDropped(sandbox);
    budget.intervalStart = now;
    budget.lines = 0;
  }
  if (budget.lines < BridgeServiceValues::logLinesPerSandbox) {
    ++budget.lines;
    return true;
  }
  // The first line dropped in an interval sets the summary for its end. The timer belongs to
  // the budget, which these budgets own: it cannot outlive them.
  if (budget.dropped++ == 0) {
    const Seconds left = std::chrono::duration_cast<Seconds>(budget.intervalStart + interval - now);
    budget.summary = startTimer_(left, [this, sandbox] {
      logSandboxDropped(sandbox);
      forgetSandboxBudgetIfIdle(sandbox);
    });
  }
  return false;
}

void LogBudgets::closed(ConnectionID id, const std::string& line) {
  // The close is told after what the connection's budget held back, within its sandbox's.
  logDropped(id);
  const auto budget = connections_.extract(id);
  if (budget.empty() || budget.mapped().sandbox.empty() || sandboxMayLog(budget.mapped().sandbox)) {
    log_.info(line);
  }
  if (!budget.empty()) leaveSandboxBudget(budget.mapped().sandbox);
}

void LogBudgets::logDropped(ConnectionID id) {
  const auto found = connections_.find(id);
  if (found == connections_.end() || found->second.dropped == 0) return;
  log_.info("bridge log lines dropped id=" + std::to_string(id) +
            " count=" + std::to_string(std::exchange(found->second.dropped, 0)));
}

void LogBudgets::logSandboxDropped(const std::string& sandbox) {
  const auto found = sandboxes_.find(sandbox);
  if (found == sandboxes_.end()) return;
  // Destroying a timer that has not fired cancels it: the summary is told once.
  found->second.summary.reset();
  if (found->second.dropped == 0) return;
  log_.info("bridge log lines dropped peer=" + logField(sandbox) +
            " count=" + std::to_string(std::exchange(found->second.dropped, 0)));
}

void LogBudgets::forgetSandboxBudgetIfIdle(const std::string& sandbox) {
  const auto found = sandboxes_.find(sandbox);
  if (found == sandboxes_.end() || found->second.connections != 0 ||
      BootClock::now() - found->second.intervalStart < timerDuration(logInterval)) {
    return;
  }
  logSandboxDropped(sandbox);
  sandboxes_.erase(found);
}

// The sandboxes' budgets are kept while the sandbox has connections, and to the end of the
// interval its last one closed in, so that what a sandbox may log cannot be renewed by closing and
// connecting again; then they are forgotten, and the table follows the sandboxes connected.
void LogBudgets::joinSandboxBudget(const std::string& sandbox) {
  if (sandbox.empty()) return;
  const auto [entry, added] = sandboxes_.try_emplace(sandbox);
  ++entry->second.connections;
  if (!added || sandboxes_.size() <= 2 * sandboxesKept_ + 16) return;
  std::vector<std::string> idle;
  for (const auto& [key, budget] : sandboxes_) {
    if (budget.connections == 0) idle.push_back(key);
  }
  for (const auto& key : idle) forgetSandboxBudgetIfIdle(key);
  sandboxesKept_ = sandboxes_.size();
}

void LogBudgets::leaveSandboxBudget(const std::string& sandbox) {
  if (sandbox.empty()) return;
  const auto found = sandboxes_.find(sandbox);
  if (found == sandboxes_.end() || --found->second.connections > 0) return;
  forgetSandboxBudgetIfIdle(sandbox);
}

}  // namespace browser_bridge
