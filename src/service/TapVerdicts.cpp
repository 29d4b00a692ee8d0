#include "service/TapVerdicts.hpp"

#include <cmath>
#include <utility>
#include <vector>

namespace browser_bridge {

TapVerdicts::TapVerdicts(const Logger& log, StartTimer startTimer)
    : log_(log), startTimer_(std::move(startTimer)) {}

TapVerdicts::~TapVerdicts() = default;

bool TapVerdicts::begin(RequestKey key, Instant tapAt, Frontmost frontmost, bool cancelled,
                        Completion<TapVerdict> completion) {
  Waiter waiter{tapAt, std::move(frontmost), currentInstant(), std::move(completion), nullptr};
  // Cancelled before it reached the main thread: nothing known, and the report (if any) stays.
  if (cancelled) {
    finish(waiter, TapVerdict::timeout);
    return false;
  }
  if (auto report = takeReport(waiter)) {
    finish(waiter, TapArbiter::verdict(report));
    return false;
  }
  const Seconds remaining = TapArbiter::deadline(tapAt) - currentInstant();
  // NaN (a tap instant that is not a number) counts as passed.
  if (!(remaining.count() > 0)) {
    finish(waiter, TapVerdict::timeout);
    return false;
  }
  auto& entry = waiters_.emplace(key, std::move(waiter)).first->second;
  // Whoever removes the waiter completes it (the timer, a report or a cancellation); removing
  // it destroys its timer, which cancels the wait. The timer belongs to the waiter, which these
  // verdicts own: it cannot outlive them.
  entry.timer = startTimer_(remaining, [this, key] { cancel(key); });
  return true;
}

bool TapVerdicts::cancel(RequestKey key) {
  auto node = waiters_.extract(key);
  if (node.empty()) return false;
  finish(node.mapped(), TapVerdict::timeout);
  return true;
}

void TapVerdicts::finish(Waiter& waiter, TapVerdict verdict) {
  const double milliseconds = (currentInstant() - waiter.start).count() * 1000.0;
  // std::llround rounds halves away from zero.
  const long long waited = std::isfinite(milliseconds) ? std::llround(milliseconds) : 0;
  log_.info("bridge tap verdict=" + std::string(rawValue(verdict)) +
            " waited_ms=" + std::to_string(waited));
  waiter.completion(verdict);
}

std::optional<TapReport> TapVerdicts::takeReport(const Waiter& waiter) {
  if (!waiter.frontmost) return arbiter_.take(waiter.tapAt);
  const auto& bundleID = *waiter.frontmost;
  return arbiter_.take(waiter.tapAt,
                       bundleID ? std::optional<std::string_view>(*bundleID) : std::nullopt);
}

void TapVerdicts::reported(const Tap& tap, Instant now, const TapSource& source,
                           const TapArbiter::SourceKey* key) {
  if (key) {
    arbiter_.record(tap, now, source, *key);
  } else {
    arbiter_.record(tap, now, source);
  }
  if (waiters_.empty()) return;
  // A copy: a completion below may close the connection, and its registry entry with it.
  const TapSource speaker = source;
  std::vector<RequestKey> keys;
  keys.reserve(waiters_.size());
  for (const auto& [waiting, waiter] : waiters_) keys.push_back(waiting);
  for (const auto& waiting : keys) {
    auto it = waiters_.find(waiting);
    if (it == waiters_.end()) continue;
    // A waiter matched none of the reports kept before this one that count for it (it would
    // have taken it), so only this report can match now: the others need not be searched.
    const double distance = std::abs((tap.at - it->second.tapAt).count());
    if (!(distance <= TapArbiter::matchWindow.count())) continue;
    const auto& frontmost = it->second.frontmost;
    if (frontmost && !(*frontmost && speaker.speaksFor(**frontmost))) continue;
    if (auto taken = takeReport(it->second)) {
      auto node = waiters_.extract(it);
      finish(node.mapped(), TapArbiter::verdict(taken));
    }
  }
}

}  // namespace browser_bridge
