#include "service/SandboxListeners.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace browser_bridge {

namespace {

std::string described(const SandboxSockets::Place& place) {
  return place.path.string() + " for " + std::string(sandboxKindName(sandboxKindOf(place.kind))) +
         " " + place.sandbox;
}

}  // namespace

SandboxListeners::SandboxListeners(BridgeSocketServer& server, std::filesystem::path socketPath,
                                   const Logger& log, MayLog mayLog)
    : server_(server), socketPath_(std::move(socketPath)), log_(log), mayLog_(std::move(mayLog)) {
  for (auto& place : SandboxSockets::places(socketPath_)) {
    bind(entries_.emplace_back(Entry{std::move(place), std::nullopt}));
  }
}

SandboxListeners::~SandboxListeners() {
  for (Entry& entry : entries_) {
    if (!entry.listener) continue;
    drop(entry);
    tell(entry, "bridge listener removed at " + entry.place.path.string());
  }
}

void SandboxListeners::update() {
  const auto wanted = SandboxSockets::places(socketPath_);
  std::erase_if(entries_, [&](Entry& entry) {
    if (std::find(wanted.begin(), wanted.end(), entry.place) != wanted.end()) return false;
    if (!entry.listener) return true;
    drop(entry);
    tell(entry, "bridge listener removed at " + entry.place.path.string());
    return true;
  });
  for (Entry& entry : entries_) {
    const bool wasUnchecked = std::exchange(entry.unchecked, false);
    if (entry.listener) {
      const auto inPlace = SandboxSockets::isInPlace(*entry.listener);
      if (!inPlace) {
        // Out of descriptors or memory says nothing about the socket: it stays, and is checked
        // again once the process can.
        if (!wasUnchecked) {
          tell(entry,
               "bridge listener at " + entry.place.path.string() +
                   " could not be checked (out of descriptors or memory); kept",
               true);
        }
        entry.unchecked = true;
        continue;
      }
      if (*inPlace) continue;
      tell(entry,
           "bridge listener lost at " + entry.place.path.string() +
               ": its socket was removed or replaced",
           true);
      drop(entry);
    }
    bind(entry);
  }
  for (const auto& place : wanted) {
    const bool known = std::any_of(entries_.begin(), entries_.end(),
                                   [&](const Entry& entry) { return entry.place == place; });
    if (!known) bind(entries_.emplace_back(Entry{place, std::nullopt}));
  }
}

bool SandboxListeners::settled() const {
  return std::all_of(entries_.begin(), entries_.end(),
                     [](const Entry& entry) { return entry.listener && !entry.unchecked; });
}

std::vector<std::filesystem::path> SandboxListeners::folders() const {
  std::vector<std::filesystem::path> found;
  for (const Entry& entry : entries_) found.push_back(entry.place.path.parent_path());
  return found;
}

void SandboxListeners::bind(Entry& entry) {
  auto listener = SandboxSockets::listen(entry.place);
  if (!listener) {
    if (!entry.failing) {
      tell(entry,
           "bridge listener could not bind at " + entry.place.path.string() + "; trying again",
           true);
    }
    entry.failing = true;
    return;
  }
  entry.id =
      server_.addListener(listener->fd, {sandboxKindOf(entry.place.kind), entry.place.sandbox});
  entry.listener = std::move(*listener);
  tell(entry, std::string("bridge listener ") + (entry.bound ? "re-bound at " : "added at ") +
                  described(entry.place));
  entry.bound = true;
  entry.failing = false;
}

void SandboxListeners::tell(const Entry& entry, const std::string& message, bool error) {
  if (mayLog_ && !mayLog_(sandboxKindOf(entry.place.kind), entry.place.sandbox)) return;
  if (error) {
    log_.error(message);
  } else {
    log_.info(message);
  }
}

void SandboxListeners::drop(Entry& entry) {
  SandboxSockets::remove(*entry.listener);
  server_.removeListener(entry.id);
  entry.listener.reset();
}

}  // namespace browser_bridge
