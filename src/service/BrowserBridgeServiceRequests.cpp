// The service's waiting requests, verdicts and translations: started from any thread, begun on
// the loop's thread, each under a key of its own, and ended early by a cancellation from any
// thread.

#include <utility>
#include <vector>

#include "browser_bridge/BrowserBridgeService.hpp"
#include "service/BridgeSocketServer.hpp"
#include "service/BrowserBridgeServiceImpl.hpp"

namespace browser_bridge {

Cancellation::Cancellation() : state_(std::make_shared<State>()) {}

void Cancellation::cancel() const {
  std::function<void()> hook;
  {
    platform::MutexLock lock(state_->mutex);
    if (state_->requested) return;
    state_->requested = true;
    hook = state_->hook;
  }
  if (hook) hook();
}

// Waiting operations ------------------------------------------------------------------------

void BrowserBridgeService::verdict(Instant tapAt, std::optional<std::string> frontmostBundleID,
                                   MoveOnlyFunction<void(TapVerdict)> done,
                                   Cancellation cancellation) {
  beginVerdictSoon(tapAt, Frontmost(std::move(frontmostBundleID)), postedToLoop(std::move(done)),
                   std::move(cancellation));
}

void BrowserBridgeService::translatePage(Point point, std::optional<std::string> bundleID,
                                         Seconds timeout, MoveOnlyFunction<void(bool)> done,
                                         Cancellation cancellation) {
  beginTranslationSoon(point, std::move(bundleID), timeout, postedToLoop(std::move(done)),
                       std::move(cancellation));
}

// Started from any thread: begun at once on the loop's thread, else from a task there that holds
// the service weakly (a service gone by then drops the operation).
void BrowserBridgeService::beginVerdictSoon(Instant tapAt, Frontmost frontmost,
                                            MoveOnlyFunction<void(TapVerdict)> finish,
                                            Cancellation cancellation) {
  auto begin = [weak = weak_from_this(), tapAt, frontmost = std::move(frontmost),
                finish = std::move(finish), cancellation = std::move(cancellation)]() mutable {
    if (auto self = weak.lock()) {
      self->impl_->beginVerdict(tapAt, std::move(frontmost), cancellation, std::move(finish));
    }
  };
  impl_->runOnLoopSoon(std::move(begin));
}

void BrowserBridgeService::beginTranslationSoon(Point point, std::optional<std::string> bundleID,
                                                Seconds timeout,
                                                MoveOnlyFunction<void(bool)> finish,
                                                Cancellation cancellation) {
  auto begin = [weak = weak_from_this(), point, bundleID = std::move(bundleID), timeout,
                finish = std::move(finish), cancellation = std::move(cancellation)]() mutable {
    if (auto self = weak.lock()) {
      self->impl_->beginTranslation(point, bundleID, timeout, cancellation, std::move(finish));
    }
  };
  impl_->runOnLoopSoon(std::move(begin));
}

void BrowserBridgeService::Impl::beginVerdict(Instant tapAt, Frontmost frontmost,
                                              const Cancellation& cancellation,
                                              Completion<TapVerdict> completion) {
  owner_.checkLoopThread();
  const RequestKey key = newKey();
  if (verdicts_.begin(key, tapAt, std::move(frontmost), cancelRequested(cancellation),
                      std::move(completion))) {
    armCancellation(cancellation, key);
  }
}

void BrowserBridgeService::Impl::beginTranslation(Point point,
                                                  const std::optional<std::string>& bundleID,
                                                  Seconds timeout, const Cancellation& cancellation,
                                                  Completion<bool> completion) {
  owner_.checkLoopThread();
  // Cancelled before it reached the main thread: nobody is asked, like a call with no target.
  if (cancelRequested(cancellation) || !server_) {
    completion(false);
    return;
  }
  const auto targets = registry_.requestTargets(
      bundleID ? std::optional<std::string_view>(*bundleID) : std::optional<std::string_view>(),
      serverGeneration_);
  if (targets.empty()) {
    completion(false);
    return;
  }
  const RequestKey key = newKey();
  translations_.begin(key, point, targets, *server_, serverGeneration_, timeout,
                      std::move(completion));
  armCancellation(cancellation, key);
}

RequestKey BrowserBridgeService::Impl::newKey() {
  RequestKey key;
  do {
    key = RequestKey{random_(), random_()};
  } while (verdicts_.contains(key) || translations_.contains(key));
  return key;
}

bool BrowserBridgeService::Impl::cancelRequested(const Cancellation& cancellation) {
  platform::MutexLock lock(cancellation.state_->mutex);
  return cancellation.state_->requested;
}

void BrowserBridgeService::Impl::armCancellation(const Cancellation& cancellation, RequestKey key) {
  // Hands the cancellation to the loop: the thread that cancels may be any, and the request may
  // have ended by the time the task runs (then it finds nothing to end).
  auto hook = [weak = owner_.weak_from_this(), loop = loop_, key] {
    loop->post([weak, key] {
      if (auto self = weak.lock()) self->impl_->cancelWaiting(key);
    });
  };
  bool requested = false;
  {
    platform::MutexLock lock(cancellation.state_->mutex);
    requested = cancellation.state_->requested;
    if (!requested) cancellation.state_->hook = hook;
  }
  if (requested) hook();
}

// Posted by a cancellation once its request waits. A request that has finished already is gone
// from both parts, so a late cancellation does nothing; one asked before the request started is
// seen when it starts.
void BrowserBridgeService::Impl::cancelWaiting(RequestKey key) {
  owner_.checkLoopThread();
  if (!verdicts_.cancel(key)) translations_.cancel(key);
}

}  // namespace browser_bridge
