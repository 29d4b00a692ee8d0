#pragma once

// The service's registry of connections. Owns each connection's entry (what its greeting said),
// the server generation it came from, the browser a sandboxed one is pinned to, the indexes of
// greeted connections by application, and what each one's tap reports speak for. On the loop's
// thread only. Refuses to let a sandboxed peer speak for any browser but its sandbox's, and a
// connection of an earlier server speak for anybody.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "browser_bridge/BridgeMessage.hpp"
#include "browser_bridge/BridgeServiceValues.hpp"
#include "browser_bridge/TapArbiter.hpp"
#include "service/ConnectionIndex.hpp"
#include "service/ServiceParts.hpp"

namespace browser_bridge {

class ConnectionRegistry {
 public:
  using ConnectionID = BridgeServiceValues::ConnectionID;
  using Connections = BridgeServiceValues::Connections;

  // The browser a connection from a sandbox is pinned to: the catalog browser of that sandbox,
  // or none (a sandbox that is no catalog browser, or a peer that could not be looked at).
  using Pin = std::optional<std::string>;

  // What a connection's tap reports speak for, worked out once.
  struct TapSpeaker {
    TapSource source;
    TapArbiter::SourceKey key;
  };

  const Connections& all() const { return connections_; }

  // A new, ungreeted entry for `id` of server `generation`, pinned to `pin` when it has one (a
  // connection from a sandbox); replaces an entry of an earlier server under the same id.
  void opened(ConnectionID id, ServerGeneration generation, std::optional<Pin> pin);
  // Forgets `id`; returns its entry, if there was one.
  std::optional<Connection> closed(ConnectionID id);

  struct Greeting {
    const Connection& entry;
    // Whether no other greeted connection belonged to the entry's browser before this one.
    bool first;
  };
  // Records the greeting of `id`; a pinned connection keeps the browser of its pin, whatever
  // `hello` says.
  Greeting greeted(ConnectionID id, ServerGeneration generation, const Hello& hello);

  // Whether `id` is open and has not greeted.
  bool awaitsGreeting(ConnectionID id) const;

  // The greeted connections of `bundleID` (see BrowserBridgeService::greetedConnections).
  std::vector<Connection> greetedOf(std::optional<std::string_view> bundleID) const;
  bool anyGreeted(std::optional<std::string_view> bundleID) const { return greeted_.any(bundleID); }
  // Whether a greeted connection of `bundleID` has the key "Alt".
  bool anyAlt(std::optional<std::string_view> bundleID) const { return alt_.any(bundleID); }
  // The greeted connections of `bundleID` that belong to server `current`, the only ones a
  // request may be sent to. An entry left by an earlier server (its close not handled yet) may
  // share its id with a new connection of the current one.
  std::vector<ConnectionID> requestTargets(std::optional<std::string_view> bundleID,
                                           ServerGeneration current) const;

  // What the tap reports on connection `id` of server `generation` speak for; nothing for a
  // line of an earlier server's connection whose id a new one may have taken.
  const TapSpeaker* tapSpeaker(ConnectionID id, ServerGeneration generation);

 private:
  // Brings the indexes up to date with the entry and pin of `id`.
  void reindex(ConnectionID id);
  // The browser a report on connection `id` of server `generation` speaks for.
  TapSource tapSource(ConnectionID id, ServerGeneration generation) const;

  Connections connections_;
  // The greeted connections, and those of them with the key "Alt", by the applications they
  // belong to.
  ConnectionIndex greeted_;
  ConnectionIndex alt_;
  // Connections from a sandbox and the browser each is pinned to, whatever its greeting says
  // (same keys as connections_, for those from a sandbox only).
  std::map<ConnectionID, Pin> pins_;
  // The generation of the server each entry came from (same keys as connections_).
  std::map<ConnectionID, ServerGeneration> generations_;
  // What each connection's tap reports speak for, worked out at its first report after it
  // opened, greeted or was pinned (reindex forgets it), with the server it came from.
  struct KnownSpeaker {
    ServerGeneration generation;
    TapSpeaker speaker;
  };
  std::unordered_map<ConnectionID, KnownSpeaker> tapSpeakers_;
};

}  // namespace browser_bridge
