#include "browser_bridge/Framing.hpp"

#include <cstring>

namespace browser_bridge {
namespace {

// Consumed bytes are dropped from the front of the buffer only once they outweigh what is left,
// so each byte is moved at most a constant number of times however the stream is cut.
void compact(Bytes& buffer, std::size_t& start) {
  if (start == buffer.size()) {
    buffer.clear();
    start = 0;
  } else if (start >= 4096 && start >= buffer.size() / 2) {
    buffer.erase(0, start);
    start = 0;
  }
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
  buffer_.append(chunk);
  std::vector<Bytes> payloads;
  while (buffer_.size() - start_ >= 4) {
    const auto* header = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
    const std::uint64_t length = std::uint64_t{header[0]} | (std::uint64_t{header[1]} << 8) |
                                 (std::uint64_t{header[2]} << 16) |
                                 (std::uint64_t{header[3]} << 24);
    if (static_cast<std::int64_t>(length) > maxBytes_) {
      return std::unexpected(FramingError::messageTooLarge(static_cast<std::int64_t>(length)));
    }
    if (buffer_.size() - start_ - 4 < length) break;
    payloads.emplace_back(buffer_, start_ + 4, length);
    start_ += 4 + length;
  }
  compact(buffer_, start_);
  return payloads;
}

Bytes LineFraming::frame(std::string_view payload) {
  Bytes out;
  out.reserve(payload.size() + 1);
  out.append(payload);
  out.push_back('\n');
  return out;
}

std::expected<std::vector<Bytes>, FramingError> LineDecoder::push(std::string_view chunk) {
  buffer_.append(chunk);
  std::vector<Bytes> lines;
  std::size_t searchFrom = start_ + scanned_;
  while (searchFrom < buffer_.size()) {
    const void* found = std::memchr(buffer_.data() + searchFrom, '\n', buffer_.size() - searchFrom);
    if (found == nullptr) break;
    const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.data());
    std::size_t lineEnd = end;
    if (lineEnd > start_ && buffer_[lineEnd - 1] == '\r') --lineEnd;
    if (lineEnd > start_) lines.emplace_back(buffer_, start_, lineEnd - start_);
    start_ = end + 1;
    searchFrom = start_;
  }
  scanned_ = buffer_.size() - start_;
  const std::size_t rest = buffer_.size() - start_;
  if (static_cast<std::int64_t>(rest) > maxBytes_) {
    compact(buffer_, start_);
    return std::unexpected(FramingError::messageTooLarge(static_cast<std::int64_t>(rest)));
  }
  compact(buffer_, start_);
  return lines;
}

}  // namespace browser_bridge
