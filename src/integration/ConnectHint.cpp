/*
 * Remembers for each browser id when it was last seen, how many misses followed, and until when it
 * is snoozed, and decides from that whether to show a hint. The recording methods change the map,
 * while the policy functions only read it. Listing the sightings and showing at once share one
 * test, so they agree on which sightings still count. The same records travel to JSON and back,
 * and reading stops at the first malformed member with a message naming it, so a partly read
 * memory is never returned.
 */
#include "browser_bridge/ConnectHint.hpp"

#include <cmath>
#include <limits>

#include "wire/Json.hpp"

namespace browser_bridge {
namespace {

// Persisted dates count seconds from the reference date, not from the epoch: a stored 0 means the
// instant referenceDateSinceEpoch seconds after the epoch. The inverse below must use the same
// offset, or times would shift with each save and load.
double persistedDate(Instant instant) {
  return secondsSinceEpoch(instant) - referenceDateSinceEpoch;
}

Instant instantFromPersisted(double seconds) {
  return Instant(Seconds(seconds + referenceDateSinceEpoch));
}

// Whether the record's sighting still counts at `now`: seen less than `remembered` before `now`
// (a sighting in the future counts) and fewer than `forgetAfterMisses` misses.
bool sightingCounts(const ConnectHintMemory::Browser& record, Instant now) {
  // The test for a present lastSeen comes first because the next operand dereferences it. Both
  // limits are strict: a sighting exactly `remembered` old no longer counts, nor does one whose
  // misses equal forgetAfterMisses.
  return record.lastSeen && (now - *record.lastSeen) < ConnectHintPolicy::remembered &&
         record.misses < ConnectHintPolicy::forgetAfterMisses;
}

// Returns null for an unknown browser instead of adding a record, so asking a question never
// changes the memory.
const ConnectHintMemory::Browser* find(const ConnectHintMemory& memory, std::string_view id) {
  const auto it = memory.browsers.find(id);
  return it == memory.browsers.end() ? nullptr : &it->second;
}

ConnectHintMemory::Browser& recordFor(ConnectHintMemory& memory, std::string_view id) {
  auto it = memory.browsers.find(id);
  if (it == memory.browsers.end())
    it = memory.browsers.emplace(std::string(id), ConnectHintMemory::Browser{}).first;
  return it->second;
}

std::string inQuotes(std::string_view text) {
  std::string quoted(1, '"');
  quoted.append(text).push_back('"');
  return quoted;
}

// A persisted integer: a JSON integer, or a floating-point number with an integral value that
// fits (what the platform decoder accepts for an integer). Booleans are not numbers here.
std::optional<std::int64_t> integerValue(const nlohmann::json& value) {
  if (value.is_number_integer()) {
    // Values above the signed maximum must be refused before the conversion: 9223372036854775808
    // would otherwise come out as a negative count.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The upper bound is exclusive because 2^63 is an exact double but one more than the largest
    // int64, while -2^63 itself fits. So 3.0 gives 3, and 3.5 gives nothing.
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 &&
        d < 9223372036854775808.0) {
      return static_cast<std::int64_t>(d);
    }
  }
  return std::nullopt;
}

}  // namespace

// Resets the misses, so the sighting counts afresh from `now`. Without an extension id the one
// already known is kept, and a running snooze is left alone.
void ConnectHintMemory::recordSeen(std::string_view browserID,
                                   std::optional<std::string_view> extensionID, Instant now) {
  Browser& record = recordFor(*this, browserID);
  record.lastSeen = now;
  record.misses = 0;
  if (extensionID) record.extensionID = std::string(*extensionID);
}

void ConnectHintMemory::recordMiss(std::string_view browserID) {
  const auto it = browsers.find(browserID);
  // Misses are counted only after a sighting; a browser that is unknown or merely snoozed stays as
  // it is.
  if (it == browsers.end() || !it->second.lastSeen) return;
  // No upper bound, but an overflow would turn the count negative and revive the sighting.
  if (it->second.misses < std::numeric_limits<std::int64_t>::max()) ++it->second.misses;
}

// May create a record that has no sighting. Once its snooze ends, such a browser still fails
// showsAtOnce but passes showsOnSight.
void ConnectHintMemory::snooze(std::string_view browserID, Instant now) {
  recordFor(*this, browserID).snoozedUntil = now + ConnectHintPolicy::snooze;
}

std::map<std::string, std::optional<std::string>, std::less<>> ConnectHintMemory::sightings(
    Instant now) const {
  std::map<std::string, std::optional<std::string>, std::less<>> result;
  for (const auto& [id, record] : browsers) {
    if (sightingCounts(record, now)) result.emplace(id, record.extensionID);
  }
  return result;
}

nlohmann::json ConnectHintMemory::toJSON() const {
  nlohmann::json records = nlohmann::json::object();
  for (const auto& [id, record] : browsers) {
    nlohmann::json member = {{"misses", record.misses}};
    // Unset optional fields are left out rather than written as null; fromJSON reads both forms as
    // unset.
    if (record.lastSeen) member["lastSeen"] = persistedDate(*record.lastSeen);
    if (record.extensionID) member["extensionID"] = *record.extensionID;
    if (record.snoozedUntil) member["snoozedUntil"] = persistedDate(*record.snoozedUntil);
    records[id] = std::move(member);
  }
  return {{"browsers", std::move(records)}};
}

Bytes ConnectHintMemory::encoded() const {
  // Only texts that are not UTF-8 (ids or extension ids built from raw bytes) can fail here.
  return json::writeCompact(toJSON()).value_or(Bytes());
}

std::expected<ConnectHintMemory, std::string> ConnectHintMemory::fromJSON(
    const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected("the memory is not an object");
  const auto browsersIt = value.find("browsers");
  if (browsersIt == value.end()) return std::unexpected("browsers is missing");
  if (!browsersIt->is_object()) return std::unexpected("browsers is not an object");

  ConnectHintMemory memory;
  for (const auto& [id, member] : browsersIt->items()) {
    const std::string where = std::string("browsers.").append(inQuotes(id));
    if (!member.is_object()) return std::unexpected(where + " is not an object");
    Browser record;

    const auto misses = member.find("misses");
    if (misses == member.end()) return std::unexpected(where + ".misses is missing");
    const auto count = integerValue(*misses);
    if (!count) return std::unexpected(where + ".misses is not an integer");
    record.misses = *count;

    // Both dates go through the same checks, with each key paired with the address of the field it
    // fills in `record`.
    for (const auto& [key, field] : {std::pair{"lastSeen", &record.lastSeen},
                                     std::pair{"snoozedUntil", &record.snoozedUntil}}) {
      const auto it = member.find(key);
      if (it == member.end() || it->is_null()) continue;
      if (!it->is_number()) return std::unexpected(where + "." + key + " is not a number");
      *field = instantFromPersisted(it->get<double>());
    }

    const auto extensionID = member.find("extensionID");
    if (extensionID != member.end() && !extensionID->is_null()) {
      if (!extensionID->is_string()) return std::unexpected(where + ".extensionID is not a text");
      record.extensionID = extensionID->get<std::string>();
    }
    memory.browsers.emplace(id, std::move(record));
  }
  return memory;
}

std::expected<ConnectHintMemory, std::string> ConnectHintMemory::decode(std::string_view bytes) {
  const auto value = json::parse(bytes);
  if (!value) return std::unexpected("not JSON");
  return fromJSON(*value);
}

namespace ConnectHintPolicy {

bool showsAtOnce(std::string_view browserID, bool connected, const ConnectHintMemory& memory,
                 Instant now) {
  if (connected) return false;
  const auto* record = find(memory, browserID);
  if (record == nullptr) return false;
  // The snooze ends at its very instant: with snoozedUntil at 100, a `now` of 99 is still blocked
  // and 100 is not.
  if (record->snoozedUntil && *record->snoozedUntil > now) return false;
  return sightingCounts(*record, now);
}

// Unlike showsAtOnce, this needs no earlier sighting and ignores age and misses: an unknown
// browser passes, and only a connection or a running snooze holds the hint back.
bool showsOnSight(std::string_view browserID, bool connected, const ConnectHintMemory& memory,
                  Instant now) {
  if (connected) return false;
  const auto* record = find(memory, browserID);
  if (record == nullptr || !record->snoozedUntil) return true;
  return !(*record->snoozedUntil > now);
}

}  // namespace ConnectHintPolicy

namespace ExtensionOptions {

// The id goes into the text as given, and the result is whatever Url::parse makes of it.
std::optional<Url> connectURL(std::string_view extensionID) {
  std::string text("chrome-extension://");
  text.append(extensionID).append("/src/options/options.html#velto-for-mac");
  return Url::parse(text);
}

}  // namespace ExtensionOptions
}  // namespace browser_bridge
