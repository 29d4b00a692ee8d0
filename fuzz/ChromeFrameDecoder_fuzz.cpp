// Feeds arbitrary bytes to the native-messaging decoder in arbitrary cuts and checks that the
// cut never changes the outcome: the same payloads, or the same failure.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ReadPiece.hpp"
#include "wire/Framing.hpp"

using browser_bridge::Bytes;
using browser_bridge::ChromeFrameDecoder;
using browser_bridge::fuzzing::readPiece;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte picks the limit: the bridge's own 1 MiB when its top bit is set, else a small
  // one so that overlong input is reachable with short inputs. The second seeds the cut pattern;
  // its top bit makes the cuts read-sized (16 KiB units, as the relay and the server read), so
  // that a large message arrives in few pieces and a large piece may follow one; its 0x40 bit makes
  // every piece a read straight into the decoder's buffer, offered room for the largest piece.
  const std::int64_t limit =
      (data[0] & 0x80) ? browser_bridge::ChromeFraming::maxMessageBytes : 1 + data[0] % 64;
  const unsigned seed = data[1];
  const std::size_t unit = (seed & 0x80) ? 16 * 1024 : 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

  ChromeFrameDecoder whole(limit);
  const auto expected = whole.push(input);

  ChromeFrameDecoder cut(limit);
  std::vector<Bytes> payloads;
  std::optional<std::int64_t> failure;
  for (std::size_t at = 0, units = 1 + seed % 7; at < input.size() && !failure;
       at += units * unit, units = 1 + (units * 31 + seed) % 13) {
    const auto piece = input.substr(at, units * unit);
    auto out = (seed & 0x40) ? readPiece(cut, 13 * unit, piece) : cut.push(piece);
    if (!out) {
      failure = out.error().length;
      break;
    }
    payloads.insert(payloads.end(), out->begin(), out->end());
    // The buffer holds at most one frame plus one chunk (13 units at most here); 30 bytes is the
    // smallest allocation the string makes.
    if (cut.capacity() >
        std::max<std::size_t>(30, static_cast<std::size_t>(limit) + 4 + 13 * unit)) {
      std::abort();
    }
  }
  if (expected) {
    if (failure || payloads != *expected) std::abort();
    for (const auto& payload : payloads) {
      if (static_cast<std::int64_t>(payload.size()) > limit) std::abort();
    }
  } else if (!failure || *failure != expected.error().length) {
    std::abort();
  }
  return 0;
}
