#include "wire/Framing.hpp"

#include <algorithm>
#include <cstring>

namespace browser_bridge {
namespace {

// A buffer that grew past this size for one large message is given back once that message has
// been handed out; smaller buffers are kept for reuse.
constexpr std::size_t kKeptCapacity = 256 * 1024;

// Moves `buffer` into a new allocation of `capacity` bytes. (reserve() on a non-empty string may
// round a request up to twice the old capacity; a fresh string gets what is asked.)
void reallocate(Bytes& buffer, std::size_t capacity) {
  Bytes fresh;
  fresh.reserve(capacity);
  fresh.append(buffer);
  buffer.swap(fresh);
}

// Makes room for a chunk of `chunkBytes`, first dropping the bytes handed out by the previous push
// (whose views are no longer valid). Only bytes that arrived after the last message completed
// remain to be moved, at most one chunk's worth. The buffer grows, but never past `limit` (one
// message plus one read) unless the content itself needs more; a buffer left oversized by a
// finished large message is replaced once it holds nothing (no next message begun). `frame`, when
// not zero, is the size of the frame that the held bytes begin: the buffer then grows at once to
// that frame plus one chunk. Without it (a line, whose length shows only at its end) the buffer
// doubles while it is small, and a line that outgrows the kept size takes the limit at once:
// each doubling step would move every byte held so far again, and with glibc a buffer that large
// is a mapping of its own, whose pages the system provides only as they are written.
void makeRoomFor(Bytes& buffer, std::size_t& start, std::size_t chunkBytes, std::size_t limit,
                 std::size_t frame = 0) {
  if (start > 0) {
    buffer.erase(0, start);
    start = 0;
  }
  const std::size_t needed = buffer.size() + chunkBytes;
  if (buffer.capacity() > kKeptCapacity && buffer.empty() && needed <= kKeptCapacity / 2) {
    // Shrunk only between messages: while large messages follow each other the buffer stays.
    reallocate(buffer, kKeptCapacity / 2);
  } else if (needed > buffer.capacity()) {
    std::size_t grown = frame > 0 ? frame + chunkBytes : buffer.capacity() * 2;
    if (frame == 0 && grown >= kKeptCapacity) grown = limit;
    // Straight to the limit rather than a last small step, which would hold two buffers of
    // nearly the limit at once while copying.
    if (grown > limit / 2) grown = limit;
    reallocate(buffer, std::max(needed, std::min(grown, limit)));
  }
}

// The whole chunk as one read, for pushViews.
auto copying(std::string_view chunk) {
  return [chunk](std::span<char> room) -> std::optional<std::size_t> {
    if (!chunk.empty()) std::memcpy(room.data(), chunk.data(), chunk.size());
    return chunk.size();
  };
}

// One message plus one read, for a decoder whose messages are at most `maxBytes` long.
std::size_t growthLimit(std::int64_t maxBytes, std::size_t chunk) {
  return static_cast<std::size_t>(std::clamp<std::int64_t>(maxBytes, 0, std::int64_t{1} << 32)) +
         4 + chunk;
}

std::expected<std::vector<Bytes>, FramingError> copies(
    const std::expected<std::span<const std::string_view>, FramingError>& views) {
  if (!views) return std::unexpected(views.error());
  return std::vector<Bytes>(views->begin(), views->end());
}

}  // namespace

void ChromeFraming::writeHeader(std::uint32_t length, char header[4]) {
  header[0] = static_cast<char>(length & 0xFF);
  header[1] = static_cast<char>((length >> 8) & 0xFF);
  header[2] = static_cast<char>((length >> 16) & 0xFF);
  header[3] = static_cast<char>((length >> 24) & 0xFF);
}

Bytes ChromeFraming::frame(std::string_view payload) {
  Bytes out(4 + payload.size(), '\0');
  writeHeader(static_cast<std::uint32_t>(payload.size()), out.data());
  std::memcpy(out.data() + 4, payload.data(), payload.size());
  return out;
}

std::expected<std::vector<Bytes>, FramingError> ChromeFrameDecoder::push(std::string_view chunk) {
  return copies(pushViews(chunk));
}

namespace {

// The payload length that the header at `at` declares.
std::uint64_t frameLengthAt(const Bytes& buffer, std::size_t at) {
  const auto* header = reinterpret_cast<const unsigned char*>(buffer.data() + at);
  return std::uint64_t{header[0]} | (std::uint64_t{header[1]} << 8) |
         (std::uint64_t{header[2]} << 16) | (std::uint64_t{header[3]} << 24);
}

}  // namespace

std::expected<std::span<const std::string_view>, FramingError> ChromeFrameDecoder::pushViews(
    std::string_view chunk) {
  return *pushRead(chunk.size(), copying(chunk));
}

void ChromeFrameDecoder::makeRoom(std::size_t max) {
  // The frame begun by the held bytes, when its header is there and within the limit.
  std::size_t frame = 0;
  if (bufferedBytes() >= 4 &&
      static_cast<std::int64_t>(frameLengthAt(buffer_, start_)) <= maxBytes_) {
    frame = 4 + static_cast<std::size_t>(frameLengthAt(buffer_, start_));
  }
  makeRoomFor(buffer_, start_, max, growthLimit(maxBytes_, max), frame);
}

std::expected<std::span<const std::string_view>, FramingError> ChromeFrameDecoder::decode() {
  while (buffer_.size() - start_ >= 4) {
    const std::uint64_t length = frameLengthAt(buffer_, start_);
    if (static_cast<std::int64_t>(length) > maxBytes_) {
      views_.clear();
      return std::unexpected(FramingError::messageTooLarge(static_cast<std::int64_t>(length)));
    }
    if (buffer_.size() - start_ - 4 < length) break;
    views_.emplace_back(buffer_.data() + start_ + 4, length);
    start_ += 4 + length;
  }
  // The views stay valid: the buffer is changed again only at the next push.
  return std::span<const std::string_view>(views_);
}

Bytes LineFraming::frame(std::string_view payload) {
  Bytes out;
  out.reserve(payload.size() + 1);
  out.append(payload);
  out.push_back('\n');
  return out;
}

std::expected<std::vector<Bytes>, FramingError> LineDecoder::push(std::string_view chunk) {
  return copies(pushViews(chunk));
}

std::expected<std::span<const std::string_view>, FramingError> LineDecoder::pushViews(
    std::string_view chunk) {
  return *pushRead(chunk.size(), copying(chunk));
}

void LineDecoder::makeRoom(std::size_t max) {
  makeRoomFor(buffer_, start_, max, growthLimit(maxBytes_, max));
}

std::expected<std::span<const std::string_view>, FramingError> LineDecoder::decode() {
  std::size_t searchFrom = start_ + scanned_;
  while (searchFrom < buffer_.size()) {
    const void* found = std::memchr(buffer_.data() + searchFrom, '\n', buffer_.size() - searchFrom);
    if (found == nullptr) break;
    const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.data());
    std::size_t lineEnd = end;
    if (lineEnd > start_ && buffer_[lineEnd - 1] == '\r') --lineEnd;
    if (lineEnd > start_) views_.emplace_back(buffer_.data() + start_, lineEnd - start_);
    start_ = end + 1;
    searchFrom = start_;
  }
  scanned_ = buffer_.size() - start_;
  const std::size_t rest = buffer_.size() - start_;
  if (static_cast<std::int64_t>(rest) > maxBytes_) {
    views_.clear();
    return std::unexpected(FramingError::messageTooLarge(static_cast<std::int64_t>(rest)));
  }
  return std::span<const std::string_view>(views_);
}

}  // namespace browser_bridge
