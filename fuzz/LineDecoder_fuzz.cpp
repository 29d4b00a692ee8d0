// Feeds arbitrary bytes to the line decoder in arbitrary cuts. Without a failure the lines must
// equal a plain split of the input; no line may hold a line feed or end in a carriage return
// that had a line feed after it.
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
using browser_bridge::LineDecoder;
using browser_bridge::fuzzing::readPiece;

namespace {

std::vector<Bytes> referenceSplit(std::string_view input) {
  std::vector<Bytes> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = input.find('\n', start)) != std::string_view::npos;
       start = end + 1) {
    std::string_view line = input.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte picks the limit: the bridge's own 1 MiB when its top bit is set, else a small
  // one so that overlong input is reachable with short inputs. The second seeds the cut pattern;
  // its top bit makes the cuts read-sized (16 KiB units, as the server reads), so that a large
  // line arrives in few pieces and a large piece may follow one; its 0x40 bit makes every piece a
  // read straight into the decoder's buffer, offered room for the largest piece.
  const std::int64_t limit =
      (data[0] & 0x80) ? browser_bridge::ChromeFraming::maxMessageBytes : 1 + data[0] % 64;
  const unsigned seed = data[1];
  const std::size_t unit = (seed & 0x80) ? 16 * 1024 : 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

  LineDecoder decoder(limit);
  std::vector<Bytes> lines;
  bool failed = false;
  std::size_t fedUpTo = 0;
  for (std::size_t at = 0, units = 1 + seed % 5; at < input.size();
       at += units * unit, units = 1 + (units * 17 + seed) % 11) {
    const auto chunk = input.substr(at, units * unit);
    auto out = (seed & 0x40) ? readPiece(decoder, 11 * unit, chunk) : decoder.push(chunk);
    fedUpTo = at + chunk.size();
    if (!out) {
      // The held rest really is over the limit and holds no line feed.
      if (out.error().length <= limit) std::abort();
      failed = true;
      break;
    }
    lines.insert(lines.end(), out->begin(), out->end());
    // At most `limit` held bytes plus one chunk (11 units at most here); 30 bytes is the smallest
    // allocation the string makes.
    if (decoder.capacity() >
        std::max<std::size_t>(30, static_cast<std::size_t>(limit) + 4 + 11 * unit)) {
      std::abort();
    }
  }
  if (!failed) {
    if (lines != referenceSplit(input)) std::abort();
    if (static_cast<std::int64_t>(decoder.bufferedBytes()) > limit) std::abort();
  }
  (void)fedUpTo;
  return 0;
}
