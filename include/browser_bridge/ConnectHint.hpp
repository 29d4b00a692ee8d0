#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "browser_bridge/Bytes.hpp"
#include "browser_bridge/Instant.hpp"
#include "browser_bridge/Url.hpp"

namespace browser_bridge {

// The host application's memory behind connect hints: per browser (keyed by the catalog entry's
// id, though any text is accepted) when the extension was last seen, the misses counted since,
// the extension identifier seen and until when hints are snoozed. A plain value; its owner
// serialises changes to it.
struct ConnectHintMemory {
  struct Browser {
    std::optional<Instant> lastSeen;
    std::int64_t misses = 0;
    std::optional<std::string> extensionID;
    std::optional<Instant> snoozedUntil;

    bool operator==(const Browser&) const = default;
  };

  std::map<std::string, Browser, std::less<>> browsers;

  // Records a sighting: lastSeen = now, misses = 0, extensionID replaced only when one is given.
  // Creates the record when needed; snoozedUntil is left alone.
  void recordSeen(std::string_view browserID, std::optional<std::string_view> extensionID,
                  Instant now);

  // Counts one miss for a browser that has been seen; does nothing for a browser without a
  // record or without lastSeen. No upper bound.
  void recordMiss(std::string_view browserID);

  // Snoozes hints for the browser until now + ConnectHintPolicy::snooze, creating the record when
  // needed.
  void snooze(std::string_view browserID, Instant now);

  // The browsers whose sighting still counts at `now` (seen less than `remembered` ago, or in the
  // future, and fewer than `forgetAfterMisses` misses), mapped to the extension identifier seen
  // (which may be absent). Snoozes play no part.
  std::map<std::string, std::optional<std::string>, std::less<>> sightings(Instant now) const;

  // The persisted form: {"browsers": {<id>: {"lastSeen": d, "misses": n, "extensionID": s,
  // "snoozedUntil": d}}}, dates as seconds since 2001-01-01T00:00:00Z (a double), absent fields
  // left out. This is what the platform's JSON encoder writes on the Mac, so files move both ways.
  nlohmann::json toJSON() const;
  // toJSON() as compact bytes with sorted keys.
  Bytes encoded() const;

  // Reads the persisted form. "browsers" (an object) and each record's "misses" (an integer) are
  // required; the dates (numbers) and "extensionID" (a text) are optional, null counting as
  // absent; unknown members are ignored. A failure says which member is missing or has the wrong
  // type, e.g. `browsers."Google/Chrome".misses is missing`. Never throws (beyond std::bad_alloc).
  static std::expected<ConnectHintMemory, std::string> fromJSON(const nlohmann::json& value);
  // fromJSON over bytes; text that is not JSON fails with "not JSON".
  static std::expected<ConnectHintMemory, std::string> decode(std::string_view bytes);

  bool operator==(const ConnectHintMemory&) const = default;
};

// Seconds between the Unix epoch and 2001-01-01T00:00:00Z, the reference date of persisted dates.
inline constexpr double referenceDateSinceEpoch = 978307200.0;

// When a connect hint may appear. Pure functions over a memory value.
namespace ConnectHintPolicy {

inline constexpr Seconds snooze{604800.0};       // 7 days
inline constexpr Seconds remembered{2592000.0};  // 30 days
inline constexpr std::int64_t forgetAfterMisses = 3;

// Whether to show the hint right away: not connected, not snoozed past `now`, and the browser's
// sighting still counts (as in ConnectHintMemory::sightings).
bool showsAtOnce(std::string_view browserID, bool connected, const ConnectHintMemory& memory,
                 Instant now);

// Whether to show the hint when the browser is next seen: not connected, and no snooze holds
// (a snooze ending exactly at `now` no longer holds).
bool showsOnSight(std::string_view browserID, bool connected, const ConnectHintMemory& memory,
                  Instant now);

}  // namespace ConnectHintPolicy

// The extension's options page, used to connect a browser.
namespace ExtensionOptions {

// "chrome-extension://<extensionID>/src/options/options.html#velto-for-mac", or nothing when the
// URL parser rejects that text (an identifier holding spaces, quotes or other characters that a
// URL cannot carry as they are).
std::optional<Url> connectURL(std::string_view extensionID);

}  // namespace ExtensionOptions

}  // namespace browser_bridge
