// Decodes arbitrary bytes as a persisted connect-hint memory. Whatever decodes must encode to
// bytes that decode to an equal memory, the rules must answer for every record and for a browser
// it does not know, and a remembered extension's options page must be a chrome-extension URL when
// it is one at all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "browser_bridge/ConnectHint.hpp"

using namespace browser_bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto memory = ConnectHintMemory::decode(input);
  if (!memory) {
    if (memory.error().empty()) std::abort();
    return 0;
  }
  const Bytes first = memory->encoded();
  if (first.empty()) std::abort();
  const auto again = ConnectHintMemory::decode(first);
  if (!again) std::abort();
  // Dates travel as seconds since 2001 but are held since 1970, so the first trip may round a
  // date by an ulp; from then on the bytes must be stable.
  if (again->browsers.size() != memory->browsers.size()) std::abort();
  if (ConnectHintMemory::decode(again->encoded()).value_or(ConnectHintMemory{}).encoded() !=
      again->encoded()) {
    std::abort();
  }

  const Instant now = Instant(Seconds(1700000000.0));
  auto changed = *again;
  for (const auto& [id, record] : again->browsers) {
    const bool listed = again->sightings(now).contains(id);
    const bool atOnce = ConnectHintPolicy::showsAtOnce(id, false, *again, now);
    if (atOnce && !listed) std::abort();
    // Whatever shows at once is not snoozed, so it shows on sight too.
    if (atOnce && !ConnectHintPolicy::showsOnSight(id, false, *again, now)) std::abort();
    if (ConnectHintPolicy::showsAtOnce(id, true, *again, now)) std::abort();
    if (ConnectHintPolicy::showsOnSight(id, true, *again, now)) std::abort();
    changed.recordMiss(id);
    changed.snooze(id, now);
    if (ConnectHintPolicy::showsAtOnce(id, false, changed, now) ||
        ConnectHintPolicy::showsOnSight(id, false, changed, now)) {
      std::abort();
    }
    changed.recordSeen(id, std::nullopt, now);
    if (changed.browsers.at(id).misses != 0 ||
        changed.browsers.at(id).extensionID != record.extensionID) {
      std::abort();
    }
    changed.recordSeen(id, "abcdefghijklmnopabcdefghijklmnop", now);
    if (changed.browsers.at(id).extensionID != "abcdefghijklmnopabcdefghijklmnop") std::abort();
    // The options page of a remembered extension is a chrome-extension URL with the options
    // fragment, when the identifier makes a URL at all.
    if (record.extensionID) {
      const auto url = ExtensionOptions::connectURL(*record.extensionID);
      if (url && (url->scheme != "chrome-extension" ||
                  url->fragment != std::optional<std::string>("velto-for-mac"))) {
        std::abort();
      }
    }
  }

  // A browser the memory does not know: never shown at once but shown on sight; a miss makes no
  // record, a snooze does.
  std::string stranger = "stranger";
  while (again->browsers.contains(stranger)) stranger += '_';
  if (ConnectHintPolicy::showsAtOnce(stranger, false, *again, now) ||
      !ConnectHintPolicy::showsOnSight(stranger, false, *again, now)) {
    std::abort();
  }
  changed.recordMiss(stranger);
  if (changed.browsers.contains(stranger)) std::abort();
  changed.snooze(stranger, now);
  if (ConnectHintPolicy::showsOnSight(stranger, false, changed, now)) std::abort();
  return 0;
}
