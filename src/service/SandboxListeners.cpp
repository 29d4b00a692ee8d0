#include "service/SandboxListeners.hpp"

#include <algorithm>

namespace browser_bridge {

BrowserBridgeService::SandboxListeners::SandboxListeners(BridgeSocketServer& server,
                                                         std::filesystem::path socketPath)
    : server_(server), socketPath_(std::move(socketPath)) {
  for (const auto& place : SandboxSockets::places(socketPath_)) add(place);
}

BrowserBridgeService::SandboxListeners::~SandboxListeners() {
  for (const Entry& entry : entries_) drop(entry);
}

void BrowserBridgeService::SandboxListeners::update() {
  const auto wanted = SandboxSockets::places(socketPath_);
  std::erase_if(entries_, [&](const Entry& entry) {
    const bool keep =
        std::find(wanted.begin(), wanted.end(), entry.listener.place) != wanted.end() &&
        SandboxSockets::isInPlace(entry.listener);
    if (!keep) drop(entry);
    return !keep;
  });
  for (const auto& place : wanted) {
    const bool placed = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
      return entry.listener.place == place;
    });
    if (!placed) add(place);
  }
}

void BrowserBridgeService::SandboxListeners::add(const SandboxSockets::Place& place) {
  auto listener = SandboxSockets::listen(place);
  if (!listener) return;
  const auto id = server_.addListener(listener->fd, {place.kind, place.sandbox});
  entries_.push_back({std::move(*listener), id});
}

void BrowserBridgeService::SandboxListeners::drop(const Entry& entry) {
  SandboxSockets::remove(entry.listener);
  server_.removeListener(entry.id);
}

}  // namespace browser_bridge
