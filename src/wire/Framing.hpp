#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "browser_bridge/Bytes.hpp"

namespace browser_bridge {

// A decoder refused its input: a native-messaging header declared more than the decoder's limit
// (`length` is the declared length), or more than the limit of unterminated line bytes piled up
// (`length` is the number held). The decoder does not recover; callers end the stream.
struct FramingError {
  std::int64_t length = 0;

  static FramingError messageTooLarge(std::int64_t length) { return FramingError{length}; }
  bool operator==(const FramingError&) const = default;
};

// The browser's native-messaging framing: a 4-byte little-endian payload length, then the payload.
namespace ChromeFraming {

inline constexpr std::int64_t maxMessageBytes = 1'048'576;

// The frame for `payload` (whose length must be below 2^32).
Bytes frame(std::string_view payload);

// Writes the 4-byte little-endian header for a payload of `length` bytes into `header`.
void writeHeader(std::uint32_t length, char header[4]);

}  // namespace ChromeFraming

// Splits a byte stream of native-messaging frames into payloads. Feed it whatever each read
// returned; it keeps incomplete frames. Used by one thread at a time.
class ChromeFrameDecoder {
 public:
  explicit ChromeFrameDecoder(std::int64_t maxBytes) : maxBytes_(maxBytes) {}

  // Appends `chunk` and returns the payloads it completed, in stream order (an empty payload for
  // a zero-length frame). Fails as soon as a header declaring more than `maxBytes` is readable;
  // payloads completed earlier in the same push are then lost, and every later push fails again.
  std::expected<std::vector<Bytes>, FramingError> push(std::string_view chunk);

  // The same without copies: the payloads are views into the decoder's own buffer, valid until
  // the next push of any kind (or the decoder's end). The buffer holds at most one incomplete
  // frame plus one chunk, and it gives back the memory of a large frame once that has been
  // returned and is no longer needed.
  std::expected<std::span<const std::string_view>, FramingError> pushViews(std::string_view chunk);

  // The same for the bytes of one read made straight into the decoder's buffer, so that they are
  // never copied: `read(room)` gets room for at most `max` bytes and gives the count it stored
  // there, or nothing (end of stream, an error), which this then gives too, keeping only what was
  // held before. Otherwise exactly pushViews of the bytes read.
  template <typename Read>
  std::optional<std::expected<std::span<const std::string_view>, FramingError>> pushRead(
      std::size_t max, Read&& read);

  // Bytes held and not yet returned.
  std::size_t bufferedBytes() const { return buffer_.size() - start_; }
  // Bytes the buffer has room for (for tests of its memory bound).
  std::size_t capacity() const { return buffer_.capacity(); }

 private:
  // Drops the bytes handed out by the previous push and makes room for `max` more.
  void makeRoom(std::size_t max);
  // Takes the complete frames out of the held bytes.
  std::expected<std::span<const std::string_view>, FramingError> decode();

  Bytes buffer_;
  std::size_t start_ = 0;  // where the unconsumed bytes begin within buffer_
  std::int64_t maxBytes_;
  std::vector<std::string_view> views_;
};

// The application socket's framing: each message followed by one line feed.
namespace LineFraming {

// `payload` followed by 0x0A. The payload is not checked for line feeds.
Bytes frame(std::string_view payload);

}  // namespace LineFraming

// Splits a byte stream into lines. A single carriage return before the line feed is removed and
// empty lines are skipped. Used by one thread at a time.
class LineDecoder {
 public:
  explicit LineDecoder(std::int64_t maxBytes) : maxBytes_(maxBytes) {}

  // Appends `chunk` and returns the lines it completed, in stream order, without terminators.
  // Fails when more than `maxBytes` bytes without a line feed remain held after the complete
  // lines are taken out; lines completed by the same push are then lost, and later pushes keep
  // failing until a line feed arrives. A complete line longer than `maxBytes` that arrives within
  // one push is returned.
  std::expected<std::vector<Bytes>, FramingError> push(std::string_view chunk);

  // The same without copies: the lines are views into the decoder's own buffer, valid until the
  // next push of any kind (or the decoder's end). The buffer holds at most `maxBytes`
  // unterminated bytes plus one chunk, and it gives back the memory of a long line once that has
  // been returned and is no longer needed.
  std::expected<std::span<const std::string_view>, FramingError> pushViews(std::string_view chunk);

  // The same for one read made straight into the decoder's buffer (see ChromeFrameDecoder).
  template <typename Read>
  std::optional<std::expected<std::span<const std::string_view>, FramingError>> pushRead(
      std::size_t max, Read&& read);

  // Bytes held and not yet returned.
  std::size_t bufferedBytes() const { return buffer_.size() - start_; }
  // Bytes the buffer has room for (for tests of its memory bound).
  std::size_t capacity() const { return buffer_.capacity(); }

 private:
  void makeRoom(std::size_t max);
  std::expected<std::span<const std::string_view>, FramingError> decode();

  Bytes buffer_;
  std::size_t start_ = 0;    // where the unconsumed bytes begin within buffer_
  std::size_t scanned_ = 0;  // bytes from start_ on already known to hold no line feed
  std::int64_t maxBytes_;
  std::vector<std::string_view> views_;
};

namespace framing_detail {

// Lets `read` fill up to `max` bytes after the held ones of `buffer`, whose capacity already has
// room for them (so nothing moves), and keeps what it stored. False when it stored nothing and
// said so.
template <typename Read>
bool readInto(Bytes& buffer, std::size_t max, Read& read) {
  const std::size_t held = buffer.size();
  std::optional<std::size_t> count;
  buffer.resize_and_overwrite(held + max, [&](char* data, std::size_t) {
    count = read(std::span<char>(data + held, max));
    return held + (count ? std::min(*count, max) : 0);
  });
  return count.has_value();
}

}  // namespace framing_detail

template <typename Read>
std::optional<std::expected<std::span<const std::string_view>, FramingError>>
ChromeFrameDecoder::pushRead(std::size_t max, Read&& read) {
  views_.clear();
  makeRoom(max);
  if (!framing_detail::readInto(buffer_, max, read)) return std::nullopt;
  return decode();
}

template <typename Read>
std::optional<std::expected<std::span<const std::string_view>, FramingError>> LineDecoder::pushRead(
    std::size_t max, Read&& read) {
  views_.clear();
  makeRoom(max);
  if (!framing_detail::readInto(buffer_, max, read)) return std::nullopt;
  return decode();
}

}  // namespace browser_bridge
