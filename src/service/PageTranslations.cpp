#include "service/PageTranslations.hpp"

#include <utility>
#include <vector>

#include "service/BridgeSocketServer.hpp"
#include "service/LogField.hpp"

namespace browser_bridge {

PageTranslations::PageTranslations(const Logger& log, StartTimer startTimer)
    : log_(log), startTimer_(std::move(startTimer)) {}

PageTranslations::~PageTranslations() = default;

void PageTranslations::begin(RequestKey key, Point point, std::span<const ConnectionID> targets,
                             BridgeSocketServer& server, ServerGeneration generation,
                             Seconds timeout, Completion<bool> completion) {
  // Registration, sends and timer happen in this one turn of the main thread, so no answer can
  // be handled before the call is registered.
  Pending pending{{}, std::move(completion), nullptr, generation};
  for (const ConnectionID target : targets) {
    const std::int64_t requestID = nextRequestID_++;
    pending.outstanding.emplace(requestID, target);
    requestOwners_.insert_or_assign(requestID, key);
    server.send(BridgeMessage(TranslatePage{requestID, point.x, point.y}).encoded(), target);
  }
  auto& entry = pending_.emplace(key, std::move(pending)).first->second;
  // The timer belongs to the request, which these translations own: it cannot outlive them.
  entry.timer = startTimer_(timeout, [this, key] { resolve(key, false, "timeout"); });
}

// An answer counts only from the connection its request went to: request ids are easy to guess,
// and any other peer (another browser, a sandboxed one) must not answer for it.
void PageTranslations::answered(const Translated& answer, ConnectionID from,
                                ServerGeneration generation) {
  const auto owner = requestOwners_.find(answer.id);
  if (owner == requestOwners_.end()) return;  // never sent, already answered or already finished
  const RequestKey key = owner->second;
  auto it = pending_.find(key);
  if (it == pending_.end()) {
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
    resolve(key, true, answer.mode.value_or("ok"));
  } else if (it->second.outstanding.empty()) {
    resolve(key, false, "refused");
  }
}

void PageTranslations::closed(ConnectionID id) {
  if (requestOwners_.empty()) return;
  const std::vector<std::pair<std::int64_t, RequestKey>> owners(requestOwners_.begin(),
                                                                requestOwners_.end());
  for (const auto& [requestID, key] : owners) {
    auto it = pending_.find(key);
    if (it == pending_.end()) continue;
    auto& outstanding = it->second.outstanding;
    auto request = outstanding.find(requestID);
    if (request == outstanding.end() || request->second != id) continue;
    outstanding.erase(request);
    requestOwners_.erase(requestID);
    if (outstanding.empty()) resolve(key, false, "closed");
  }
}

void PageTranslations::cancel(RequestKey key) {
  resolve(key, false, "cancelled");
}

// Removing the pending translation destroys its timer, which cancels the wait.
void PageTranslations::resolve(RequestKey key, bool ok, const std::string& reason) {
  auto node = pending_.extract(key);
  if (node.empty()) return;  // finished already
  for (const auto& [requestID, connection] : node.mapped().outstanding) {
    requestOwners_.erase(requestID);
  }
  log_.info(std::string("bridge translatePage ok=") + (ok ? "true" : "false") +
            " result=" + logField(reason));  // an answer's mode is the peer's text
  node.mapped().completion(ok);
}

}  // namespace browser_bridge
