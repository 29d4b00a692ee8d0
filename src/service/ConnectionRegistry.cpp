#include "service/ConnectionRegistry.hpp"

#include <utility>

namespace browser_bridge {

namespace {

// A new, ungreeted registry entry.
Connection freshConnection(std::int64_t id) {
  Connection connection;
  connection.id = id;
  return connection;
}

}  // namespace

void ConnectionRegistry::opened(ConnectionID id, ServerGeneration generation,
                                std::optional<Pin> pin) {
  connections_.insert_or_assign(id, freshConnection(id));
  generations_.insert_or_assign(id, generation);
  if (pin) {
    pins_.insert_or_assign(id, std::move(*pin));
  } else {
    pins_.erase(id);
  }
  reindex(id);
}

std::optional<Connection> ConnectionRegistry::closed(ConnectionID id) {
  auto removed = connections_.extract(id);
  generations_.erase(id);
  pins_.erase(id);
  reindex(id);
  if (removed.empty()) return std::nullopt;
  return std::move(removed.mapped());
}

ConnectionRegistry::Greeting ConnectionRegistry::greeted(ConnectionID id,
                                                         ServerGeneration generation,
                                                         const Hello& hello) {
  const auto pinned = pins_.find(id);
  const std::optional<std::string>& named = pinned != pins_.end() ? pinned->second : hello.browser;
  const auto browser =
      named ? std::optional<std::string_view>(*named) : std::optional<std::string_view>();
  const bool earlier = greeted_.any(browser);
  auto& entry = connections_.try_emplace(id, freshConnection(id)).first->second;
  generations_.try_emplace(id, generation);
  entry.browserBundleID = named;
  entry.origin = hello.origin;
  entry.extensionVersion = hello.extensionVersion;
  entry.key = hello.key;
  entry.greeted = true;
  reindex(id);
  return {entry, !earlier};
}

bool ConnectionRegistry::awaitsGreeting(ConnectionID id) const {
  const auto found = connections_.find(id);
  return found != connections_.end() && !found->second.greeted;
}

std::vector<Connection> ConnectionRegistry::greetedOf(
    std::optional<std::string_view> bundleID) const {
  std::vector<Connection> result;
  for (const ConnectionID id : greeted_.of(bundleID)) result.push_back(connections_.at(id));
  return result;
}

std::vector<ConnectionRegistry::ConnectionID> ConnectionRegistry::requestTargets(
    std::optional<std::string_view> bundleID, ServerGeneration current) const {
  auto targets = greeted_.of(bundleID);
  std::erase_if(targets, [this, current](ConnectionID id) {
    const auto found = generations_.find(id);
    return found == generations_.end() || found->second != current;
  });
  return targets;
}

void ConnectionRegistry::reindex(ConnectionID id) {
  tapSpeakers_.erase(id);
  const auto found = connections_.find(id);
  if (found == connections_.end() || !found->second.greeted) {
    greeted_.erase(id);
    alt_.erase(id);
    return;
  }
  const Connection& connection = found->second;
  // A helper that could not tell its browser speaks for any; a sandbox that is no catalog
  // browser speaks for none.
  const bool speaksForAny = !pins_.contains(id);
  greeted_.insert(id, connection.browserBundleID, speaksForAny);
  if (connection.key == "Alt") {
    alt_.insert(id, connection.browserBundleID, speaksForAny);
  } else {
    alt_.erase(id);
  }
}

// A connection of a sandbox speaks for the browser it is pinned to (or for none); any other for
// the browser it greeted as, or, greeted without one, for any catalog browser, as in greetedOf().
// Before its greeting it speaks for nobody.
TapSource ConnectionRegistry::tapSource(ConnectionID id, ServerGeneration generation) const {
  const auto server = generations_.find(id);
  // A line of an earlier server's connection whose id a new connection has taken since.
  if (server == generations_.end() || server->second != generation) return {};
  if (const auto pinned = pins_.find(id); pinned != pins_.end()) return {pinned->second, false};
  const auto found = connections_.find(id);
  if (found == connections_.end() || !found->second.greeted) return {};
  return {found->second.browserBundleID, !found->second.browserBundleID};
}

// A connection reports again and again: what it speaks for is worked out once.
const ConnectionRegistry::TapSpeaker* ConnectionRegistry::tapSpeaker(ConnectionID id,
                                                                     ServerGeneration generation) {
  auto known = tapSpeakers_.find(id);
  if (known != tapSpeakers_.end() && known->second.generation == generation) {
    return &known->second.speaker;
  }
  const auto server = generations_.find(id);
  if (server == generations_.end() || server->second != generation) return nullptr;
  TapSource fresh = tapSource(id, generation);
  TapArbiter::SourceKey key(fresh);
  known = tapSpeakers_
              .insert_or_assign(id, KnownSpeaker{generation, {std::move(fresh), std::move(key)}})
              .first;
  return &known->second.speaker;
}

}  // namespace browser_bridge
