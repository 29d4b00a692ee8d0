// Tap verdicts and page translation requests of the bridge service.

#include <cmath>
#include <utility>
#include <vector>

#include "browser_bridge/BrowserBridgeService.hpp"
#include "service/BridgeSocketServer.hpp"
#include "service/BrowserBridgeServiceImpl.hpp"
#include "service/ConnectionIndex.hpp"
#include "service/LogField.hpp"

namespace browser_bridge {

bool BrowserBridgeService::Impl::awaitsTap(
    std::optional<std::string_view> frontmostBundleID) const {
  checkMainThread();
  return altIndex_->any(frontmostBundleID);
}

// Tap verdicts ------------------------------------------------------------------------------

void BrowserBridgeService::Impl::beginVerdict(Instant tapAt, Frontmost frontmost,
                                              const Cancellation& cancellation,
                                              Completion<TapVerdict> completion) {
  checkMainThread();
  Waiter waiter{tapAt, std::move(frontmost), currentInstant(), std::move(completion), nullptr};
  // Cancelled before it reached the main thread: nothing known, and the report (if any) stays.
  if (cancelRequested(cancellation)) {
    finishVerdict(waiter, TapVerdict::timeout);
    return;
  }
  if (auto report = takeReport(waiter)) {
    finishVerdict(waiter, TapArbiter::verdict(report));
    return;
  }
  const Seconds remaining = TapArbiter::deadline(tapAt) - currentInstant();
  // NaN (a tap instant that is not a number) counts as passed.
  if (!(remaining.count() > 0)) {
    finishVerdict(waiter, TapVerdict::timeout);
    return;
  }
  const Uuid key = newUuid();
  auto& entry = waiters_.emplace(key, std::move(waiter)).first->second;
  // Whoever removes the waiter completes it (the timer, a report or a cancellation); removing
  // it destroys its timer, which cancels the wait.
  entry.timer = startTimer(remaining, [key](Impl& self) {
    auto node = self.waiters_.extract(key);
    if (!node.empty()) self.finishVerdict(node.mapped(), TapVerdict::timeout);
  });
  armCancellation(cancellation, key);
}

void BrowserBridgeService::Impl::finishVerdict(Waiter& waiter, TapVerdict verdict) {
  const double milliseconds = (currentInstant() - waiter.start).count() * 1000.0;
  // std::llround rounds halves away from zero.
  const long long waited = std::isfinite(milliseconds) ? std::llround(milliseconds) : 0;
  log_.info("bridge tap verdict=" + std::string(rawValue(verdict)) +
            " waited_ms=" + std::to_string(waited));
  waiter.completion(verdict);
}

std::optional<TapReport> BrowserBridgeService::Impl::takeReport(const Waiter& waiter) {
  if (!waiter.frontmost) return arbiter_.take(waiter.tapAt);
  const auto& bundleID = *waiter.frontmost;
  return arbiter_.take(waiter.tapAt,
                       bundleID ? std::optional<std::string_view>(*bundleID) : std::nullopt);
}

// A connection of a sandbox speaks for the browser it is pinned to (or for none); any other for
// the browser it greeted as, or, greeted without one, for any catalog browser, as in
// greetedConnections. Before its greeting it speaks for nobody.
TapSource BrowserBridgeService::Impl::tapSource(ConnectionID id, Generation generation) const {
  const auto server = generations_.find(id);
  // A line of an earlier server's connection whose id a new connection has taken since.
  if (server == generations_.end() || server->second != generation) return {};
  if (const auto pinned = pins_.find(id); pinned != pins_.end()) return {pinned->second, false};
  const auto found = connections_.find(id);
  if (found == connections_.end() || !found->second.greeted) return {};
  return {found->second.browserBundleID, !found->second.browserBundleID};
}

void BrowserBridgeService::Impl::tapReported(const Tap& tap, ConnectionID id, Generation generation,
                                             Instant now) {
  // A connection reports again and again: what it speaks for is worked out once. A line of an
  // earlier server's connection, whose id a new one may have taken, speaks for nobody.
  auto known = tapSources_.find(id);
  if (known == tapSources_.end() || known->second.generation != generation) {
    const auto server = generations_.find(id);
    if (server != generations_.end() && server->second == generation) {
      TapSource fresh = tapSource(id, generation);
      TapArbiter::SourceKey key(fresh);
      known =
          tapSources_
              .insert_or_assign(id, KnownTapSource{generation, std::move(fresh), std::move(key)})
              .first;
    } else {
      known = tapSources_.end();
    }
  }
  const TapReport report(tap.at, tap.result);
  if (known != tapSources_.end()) {
    arbiter_.record(report, now, known->second.source, known->second.key);
  } else {
    arbiter_.record(report, now, TapSource{});
  }
  if (waiters_.empty()) return;
  // A copy: a completion below may close the connection, and its entry with it.
  const TapSource source = known != tapSources_.end() ? known->second.source : TapSource{};
  std::vector<Uuid> keys;
  keys.reserve(waiters_.size());
  for (const auto& [key, waiter] : waiters_) keys.push_back(key);
  for (const auto& key : keys) {
    auto it = waiters_.find(key);
    if (it == waiters_.end()) continue;
    // A waiter matched none of the reports kept before this one that count for it (it would
    // have taken it), so only this report can match now: the others need not be searched.
    const double distance = std::abs((tap.at - it->second.tapAt).count());
    if (!(distance <= TapArbiter::matchWindow.count())) continue;
    const auto& frontmost = it->second.frontmost;
    if (frontmost && !(*frontmost && source.speaksFor(**frontmost))) continue;
    if (auto report = takeReport(it->second)) {
      auto node = waiters_.extract(it);
      finishVerdict(node.mapped(), TapArbiter::verdict(report));
    }
  }
}

// Page translation --------------------------------------------------------------------------

void BrowserBridgeService::Impl::beginTranslation(Point point,
                                                  const std::optional<std::string>& bundleID,
                                                  Seconds timeout, const Cancellation& cancellation,
                                                  Completion<bool> completion) {
  checkMainThread();
  // Cancelled before it reached the main thread: nobody is asked, like a call with no target.
  if (cancelRequested(cancellation)) {
    completion(false);
    return;
  }
  const auto targets = requestTargets(bundleID ? std::optional<std::string_view>(*bundleID)
                                               : std::optional<std::string_view>());
  if (targets.empty() || !server_) {
    completion(false);
    return;
  }
  // Registration, sends and timer happen in this one turn of the main thread, so no answer can
  // be handled before the call is registered.
  const Uuid key = newUuid();
  PendingTranslation pending{{}, std::move(completion), nullptr, serverGeneration_};
  for (const ConnectionID target : targets) {
    const std::int64_t requestID = nextRequestID_++;
    pending.outstanding.emplace(requestID, target);
    requestOwners_.insert_or_assign(requestID, key);
    server_->send(BridgeMessage(TranslatePage{requestID, point.x, point.y}).encoded(), target);
  }
  auto& entry = translations_.emplace(key, std::move(pending)).first->second;
  entry.timer =
      startTimer(timeout, [key](Impl& self) { self.resolveTranslation(key, false, "timeout"); });
  armCancellation(cancellation, key);
}

// An answer counts only from the connection its request went to: request ids are easy to guess,
// and any other peer (another browser, a sandboxed one) must not answer for it.
void BrowserBridgeService::Impl::answered(const Translated& answer, ConnectionID from,
                                          Generation generation) {
  const auto owner = requestOwners_.find(answer.id);
  if (owner == requestOwners_.end()) return;  // never sent, already answered or already finished
  const Uuid key = owner->second;
  auto it = translations_.find(key);
  if (it == translations_.end()) {
    requestOwners_.erase(owner);
    return;
  }
  const auto request = it->second.outstanding.find(answer.id);
  if (request == it->second.outstanding.end() || request->second != from ||
      generation != it->second.generation) {
    return;
  }
  requestOwners_.erase(owner);
  it->second.outstanding.erase(request);
  if (answer.ok) {
    resolveTranslation(key, true, answer.mode.value_or("ok"));
  } else if (it->second.outstanding.empty()) {
    resolveTranslation(key, false, "refused");
  }
}

void BrowserBridgeService::Impl::dropTranslations(ConnectionID id) {
  if (requestOwners_.empty()) return;
  const std::vector<std::pair<std::int64_t, Uuid>> owners(requestOwners_.begin(),
                                                          requestOwners_.end());
  for (const auto& [requestID, key] : owners) {
    auto it = translations_.find(key);
    if (it == translations_.end()) continue;
    auto& outstanding = it->second.outstanding;
    auto request = outstanding.find(requestID);
    if (request == outstanding.end() || request->second != id) continue;
    outstanding.erase(request);
    requestOwners_.erase(requestID);
    if (outstanding.empty()) resolveTranslation(key, false, "closed");
  }
}

// Removing the pending translation destroys its timer, which cancels the wait.
void BrowserBridgeService::Impl::resolveTranslation(const Uuid& key, bool ok,
                                                    const std::string& reason) {
  auto node = translations_.extract(key);
  if (node.empty()) return;  // finished already
  for (const auto& [requestID, connection] : node.mapped().outstanding) {
    requestOwners_.erase(requestID);
  }
  log_.info(std::string("bridge translatePage ok=") + (ok ? "true" : "false") +
            " result=" + logField(reason));  // an answer's mode is the peer's text
  node.mapped().completion(ok);
}

// Cancellation ------------------------------------------------------------------------------

// Posted by a cancellation once its request waits. A request that has finished already is gone
// from both tables, so a late cancellation does nothing; one asked before the request started is
// seen when it starts.
void BrowserBridgeService::Impl::cancelWaiting(const Uuid& key) {
  checkMainThread();
  if (auto node = waiters_.extract(key); !node.empty()) {
    finishVerdict(node.mapped(), TapVerdict::timeout);
    return;
  }
  resolveTranslation(key, false, "cancelled");
}

}  // namespace browser_bridge
