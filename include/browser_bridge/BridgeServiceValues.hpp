#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "browser_bridge/BrowserCatalog.hpp"
#include "browser_bridge/Instant.hpp"

namespace browser_bridge {

// One helper connection as the service knows it: the server's id and what the extension said in
// its greeting. A plain value.
struct Connection {
  std::int64_t id = 0;
  std::optional<std::string> browserBundleID;
  std::optional<std::string> origin;
  std::optional<std::string> extensionVersion;
  std::optional<std::string> key;
  bool greeted = false;

  // The extension identifier in `origin`: the host of a URL whose scheme is exactly
  // "chrome-extension" ("chrome-extension://abc/" gives "abc"); nothing for an absent origin, one
  // that is not a URL, another scheme, or no host.
  std::optional<std::string> extensionID() const;

  bool operator==(const Connection&) const = default;
};

// One row of the per-browser status list.
struct BrowserStatus {
  BrowserKind browser;
  bool connected = false;  // at least one greeted connection is from this browser
  bool installed = false;  // found by the presence scan or sighted by the application
  std::optional<std::string> extensionID;  // the identifier to offer when connecting

  // The browser's id (its folder).
  const std::string& id() const { return browser.id(); }

  bool operator==(const BrowserStatus&) const = default;
};

// A point in the caller's screen coordinates, passed to the extension unchanged.
struct Point {
  double x = 0;
  double y = 0;

  bool operator==(const Point&) const = default;
};

// The names and figures the bridge service shares with the parts it is made of, kept apart from
// the service so that a part needs only these. BrowserBridgeService has them as its own.
struct BridgeServiceValues {
  using ConnectionID = std::int64_t;
  using Connections = std::map<ConnectionID, Connection>;
  // Browser id (folder) -> the extension identifier seen there, when known.
  using Sightings = std::map<std::string, std::optional<std::string>>;

  // Lines about one connection that the log takes per interval; past them its lines are dropped
  // and "bridge log lines dropped id=<id> count=<n>" says how many, once.
  static constexpr int logLinesPerConnection = 16;
  static constexpr Seconds logInterval{10};
  // Lines about the connections of one sandbox that the log takes per interval, whatever the
  // number of its connections: one that opens and closes connections over and over does not fill
  // the log. Past them its lines are dropped, and "bridge log lines dropped peer=<peer>
  // count=<n>" says how many when the interval ends. The user's own unsandboxed processes,
  // which could write the log themselves, have no such budget.
  static constexpr int logLinesPerSandbox = 128;
};

}  // namespace browser_bridge
