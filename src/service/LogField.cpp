#include "service/LogField.hpp"

#include <algorithm>
#include <cstdio>
#include <span>

#include "service/LogFieldTable.hpp"

namespace browser_bridge {
namespace {

bool within(std::span<const log_field::Range> ranges, char32_t point) {
  const auto after = std::upper_bound(
      ranges.begin(), ranges.end(), point,
      [](char32_t p, const log_field::Range& range) { return p < range.first; });
  return after != ranges.begin() && point <= std::prev(after)->last;
}

constexpr char32_t ellipsis = 0x2026;  // the first character of the cut marker

std::string hexByte(unsigned char byte) {
  char out[5];
  std::snprintf(out, sizeof out, "\\x%02X", byte);
  return out;
}

std::string codePoint(char32_t point) {
  char out[16];
  std::snprintf(out, sizeof out, "\\u{%04X}", static_cast<unsigned>(point));
  return out;
}

}  // namespace

std::size_t utf8SequenceAt(std::string_view bytes, char32_t& point) {
  if (bytes.empty()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t lowest = 0;
  if (lead < 0x80) {
    point = lead;
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    point = lead & 0x1F;
    lowest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    point = lead & 0x0F;
    lowest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    point = lead & 0x07;
    lowest = 0x10000;
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    point = (point << 6) | (byte(i) & 0x3F);
  }
  if (point < lowest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
  return length;
}

bool isControlOrFormat(char32_t point) {
  return point < 0x20 || (point >= 0x7F && point <= 0x9F) || within(log_field::escaped, point);
}

std::string logField(std::string_view value, std::size_t maxBytes) {
  std::string shown;
  shown.reserve(std::min(value.size(), maxBytes));
  bool quoted = false;
  std::size_t at = 0;
  while (at < value.size()) {
    std::string piece;
    bool verbatim = false;
    char32_t point = 0;
    std::size_t length = utf8SequenceAt(value.substr(at), point);
    if (length == 0) {
      piece = hexByte(static_cast<unsigned char>(value[at]));
      length = 1;
    } else if (point == '\\') {
      piece = "\\\\";
    } else if (point == '"') {
      piece = "\\\"";
    } else if (point == '\n') {
      piece = "\\n";
    } else if (point == '\r') {
      piece = "\\r";
    } else if (point == '\t') {
      piece = "\\t";
    } else if (point < 0x20 || point == 0x7F) {
      piece = hexByte(static_cast<unsigned char>(point));
    } else if (point == ellipsis || isControlOrFormat(point)) {
      piece = codePoint(point);
    } else {
      piece.assign(value.substr(at, length));
      verbatim = true;
    }
    if (shown.size() + piece.size() > maxBytes) break;
    // Only a value shown as it came, with nothing in it that separates fields, goes bare.
    quoted = quoted || !verbatim || point == '=' || within(log_field::spaces, point);
    shown += piece;
    at += length;
  }
  std::string out = quoted || shown.empty() ? '"' + shown + '"' : std::move(shown);
  if (at < value.size()) out += "\xE2\x80\xA6(+" + std::to_string(value.size() - at) + " bytes)";
  return out;
}

}  // namespace browser_bridge
