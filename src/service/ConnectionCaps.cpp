#include "service/ConnectionCaps.hpp"

namespace browser_bridge {

bool ConnectionCaps::hasRoom(bool fromSandbox, std::size_t open) const {
  if (open >= limit_) return false;
  const std::size_t side = limit_ - limit_ / server::Limits::reservedShareDivisor;
  return (fromSandbox ? sandboxed_ : main_) < side;
}

bool ConnectionCaps::sandboxFull(const std::string& sandbox) const {
  if (sandbox.empty()) return false;
  const auto counted = bySandbox_.find(sandbox);
  return counted != bySandbox_.end() && counted->second >= server::Limits::maxConnectionsPerSandbox;
}

void ConnectionCaps::opened(bool fromSandbox, const std::string& sandbox) {
  (fromSandbox ? sandboxed_ : main_) += 1;
  if (!sandbox.empty()) ++bySandbox_[sandbox];
}

void ConnectionCaps::closed(bool fromSandbox, const std::string& sandbox) {
  (fromSandbox ? sandboxed_ : main_) -= 1;
  if (sandbox.empty()) return;
  const auto counted = bySandbox_.find(sandbox);
  if (counted != bySandbox_.end() && --counted->second == 0) bySandbox_.erase(counted);
}

}  // namespace browser_bridge
