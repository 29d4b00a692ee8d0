#include "service/LogField.hpp"

#include <cstdint>
#include <cstdio>

namespace browser_bridge {
namespace {

// The length of the well-formed UTF-8 sequence at the start of `bytes` and its code point, or 0
// when it does not start with one.
std::size_t sequenceAt(std::string_view bytes, char32_t& point) {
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

// Characters that a terminal or a log viewer takes as a control, a line break or a turn of the
// writing direction.
bool unsafe(char32_t point) {
  return (point >= 0x80 && point <= 0x9F) || point == 0x2028 || point == 0x2029 ||
         (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
}

std::string hexByte(unsigned char byte) {
  char out[5];
  std::snprintf(out, sizeof out, "\\x%02X", byte);
  return out;
}

}  // namespace

std::string logField(std::string_view value, std::size_t maxBytes) {
  std::string out;
  out.reserve(value.size() < maxBytes ? value.size() : maxBytes);
  std::size_t at = 0;
  while (at < value.size()) {
    std::string piece;
    char32_t point = 0;
    std::size_t length = sequenceAt(value.substr(at), point);
    if (length == 0) {
      piece = hexByte(static_cast<unsigned char>(value[at]));
      length = 1;
    } else if (point == '\\') {
      piece = "\\\\";
    } else if (point == '\n') {
      piece = "\\n";
    } else if (point == '\r') {
      piece = "\\r";
    } else if (point == '\t') {
      piece = "\\t";
    } else if (point < 0x20 || point == 0x7F) {
      piece = hexByte(static_cast<unsigned char>(point));
    } else if (unsafe(point)) {
      char escaped[16];
      std::snprintf(escaped, sizeof escaped, "\\u{%04X}", static_cast<unsigned>(point));
      piece = escaped;
    } else {
      piece.assign(value.substr(at, length));
    }
    if (out.size() + piece.size() > maxBytes) {
      out += "\xE2\x80\xA6(+" + std::to_string(value.size() - at) + " bytes)";
      return out;
    }
    out += piece;
    at += length;
  }
  return out;
}

}  // namespace browser_bridge
