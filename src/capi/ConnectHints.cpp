// The C interface of the connect hints: the memory as a handle, its sightings as a snapshot, the
// policy's decisions and the options page's URL.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "browser_bridge/ConnectHint.hpp"
#include "browser_bridge/browser_bridge.h"
#include "capi/Boundary.hpp"

namespace bb = browser_bridge;
namespace capi = browser_bridge::capi;

// The calls below build, change, save and query one memory object that the C caller owns through
// an opaque handle. A handle comes from create or decode, takes seen, miss and snooze records, and
// is released with bb_hint_memory_free. Calls that can fail run inside capi::guarded, so a refused
// argument becomes a status and an error object. The two shows queries have no error object and
// answer with a plain bool instead.
struct bb_hint_memory {
  bb::ConnectHintMemory value;
};

// Holds its own strings, so later changes to the memory do not reach a snapshot already handed
// out. The second member is empty for a sighting without an extension identifier.
struct bb_sightings {
  std::vector<std::pair<std::string, std::optional<std::string>>> rows;
};

namespace {

// A refusal from here names the parameter "now", so it fits only callers whose parameter has that
// name.
bb::Instant instantOf(double seconds) {
  return bb::Instant(bb::Seconds(capi::instant(seconds, "now")));
}

// Refuses by throwing, so it may be called only inside capi::guarded. The calls that take a const
// memory check for null themselves, because this takes a mutable handle.
bb::ConnectHintMemory& memoryOf(bb_hint_memory* memory) {
  if (memory == nullptr) capi::refuseArgument("memory", "must not be NULL");
  return memory->value;
}

}  // namespace

bb_status bb_hint_memory_create(bb_hint_memory** memory, bb_error** error) {
  return capi::guarded(error, [&] {
    capi::requireOut(memory, "memory");
    *memory = new bb_hint_memory{};
  });
}

bb_status bb_hint_memory_decode(const char* bytes, size_t length, bb_hint_memory** memory,
                                bb_error** error) {
  return capi::guarded(error, [&] {
    capi::requireOut(memory, "memory");
    // Null is accepted only together with length 0, which decodes as empty text; null with length
    // 3 is refused.
    if (bytes == nullptr && length > 0) capi::refuseArgument("bytes", "must not be NULL");
    auto decoded =
        bb::ConnectHintMemory::decode(std::string_view(bytes == nullptr ? "" : bytes, length));
    // The decoder's own message becomes the error text, under a status that sets bad data apart
    // from a bad argument.
    if (!decoded) throw capi::Refusal{BB_ERROR_DECODE, std::move(decoded.error())};
    *memory = new bb_hint_memory{std::move(*decoded)};
  });
}

bb_status bb_hint_memory_encode(const bb_hint_memory* memory, char** bytes, size_t* length,
                                bb_error** error) {
  // Done ahead of the guarded body so that the length reads 0 after every failure, even when bytes
  // itself is refused.
  if (length != nullptr) *length = 0;
  return capi::guarded(error, [&] {
    capi::requireOut(bytes, "bytes");
    if (memory == nullptr) capi::refuseArgument("memory", "must not be NULL");
    // Every text in the memory came through this interface or the JSON parser: all UTF-8, so
    // the writer cannot fail.
    const auto encoded = memory->value.encoded();
    // An empty result is how a failed encoding shows itself, so it must not be handed out as a
    // valid save.
    if (encoded.empty()) throw capi::Refusal{BB_ERROR_INTERNAL, "the memory could not be encoded"};
    *bytes = capi::callerString(encoded);
    // Set last, once the copy exists, so a failed copy leaves a null text and length 0 together.
    if (length != nullptr) *length = encoded.size();
  });
}

void bb_hint_memory_free(bb_hint_memory* memory) {
  delete memory;
}

bb_status bb_hint_memory_record_seen(bb_hint_memory* memory, const char* browser_id,
                                     const char* extension_id, double now, bb_error** error) {
  // Every argument, the instant included, is checked before recordSeen runs, so a refused call
  // leaves the memory as it was.
  return capi::guarded(error, [&] {
    auto& value = memoryOf(memory);
    const auto id = capi::text(browser_id, "browser_id");
    // A null extension_id is allowed and records the sighting without an identifier.
    const auto extensionID = capi::optionalText(extension_id, "extension_id");
    value.recordSeen(id, extensionID, instantOf(now));
  });
}

bb_status bb_hint_memory_record_miss(bb_hint_memory* memory, const char* browser_id,
                                     bb_error** error) {
  return capi::guarded(error, [&] {
    auto& value = memoryOf(memory);
    value.recordMiss(capi::text(browser_id, "browser_id"));
  });
}

bb_status bb_hint_memory_snooze(bb_hint_memory* memory, const char* browser_id, double now,
                                bb_error** error) {
  return capi::guarded(error, [&] {
    auto& value = memoryOf(memory);
    const auto id = capi::text(browser_id, "browser_id");
    value.snooze(id, instantOf(now));
  });
}

bb_status bb_hint_memory_sightings(const bb_hint_memory* memory, double now,
                                   bb_sightings** sightings, bb_error** error) {
  return capi::guarded(error, [&] {
    capi::requireOut(sightings, "sightings");
    if (memory == nullptr) capi::refuseArgument("memory", "must not be NULL");
    // The unique_ptr frees the half-built snapshot if adding a row throws; release passes it to
    // the caller only when it is complete.
    auto snapshot = std::make_unique<bb_sightings>();
    for (auto& [id, extensionID] : memory->value.sightings(instantOf(now))) {
      snapshot->rows.emplace_back(id, std::move(extensionID));
    }
    *sightings = snapshot.release();
  });
}

size_t bb_sightings_count(const bb_sightings* sightings) {
  return sightings == nullptr ? 0 : sightings->rows.size();
}

// The text belongs to the snapshot and lasts until bb_sightings_free. With two rows, index 2
// already gives null.
const char* bb_sightings_browser_id_at(const bb_sightings* sightings, size_t index) {
  if (sightings == nullptr || index >= sightings->rows.size()) return nullptr;
  return sightings->rows[index].first.c_str();
}

// Null has two meanings: no such row, or a row without an identifier. Compare the index with
// bb_sightings_count to tell them apart.
const char* bb_sightings_extension_id_at(const bb_sightings* sightings, size_t index) {
  if (sightings == nullptr || index >= sightings->rows.size()) return nullptr;
  const auto& extensionID = sightings->rows[index].second;
  return extensionID ? extensionID->c_str() : nullptr;
}

void bb_sightings_free(bb_sightings* sightings) {
  delete sightings;
}

bool bb_hint_shows_at_once(const char* browser_id, bool connected, const bb_hint_memory* memory,
                           double now) {
  // With no error object to fill, a null argument counts as "do not show".
  if (browser_id == nullptr || memory == nullptr) return false;
  return bb::ConnectHintPolicy::showsAtOnce(browser_id, connected, memory->value,
                                            bb::Instant(bb::Seconds(now)));
}

bool bb_hint_shows_on_sight(const char* browser_id, bool connected, const bb_hint_memory* memory,
                            double now) {
  if (browser_id == nullptr || memory == nullptr) return false;
  return bb::ConnectHintPolicy::showsOnSight(browser_id, connected, memory->value,
                                             bb::Instant(bb::Seconds(now)));
}

bb_status bb_extension_connect_url(const char* extension_id, char** url, bb_error** error) {
  return capi::guarded(error, [&] {
    capi::requireOut(url, "url");
    const auto id = capi::text(extension_id, "extension_id");
    const auto parsed = bb::ExtensionOptions::connectURL(id);
    // An identifier that passes the text check can still fail to form a URL; that too is reported
    // as an invalid argument, with *url left null.
    if (!parsed) capi::refuseArgument("extension_id", "cannot stand in a URL as it is");
    *url = capi::callerString(parsed->absoluteString);
  });
}
