/*
 * Walks the bytes once from left to right, copying well-formed sequences unchanged and
 * substituting U+FFFD for broken ones; each round consumes at least one byte, so the loop ends.
 */
#include "platform/Utf8.hpp"

namespace browser_bridge {

std::string repairedUtf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  // Only a starting size: a lone bad byte grows to three in the output.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(bytes[i++]);
      continue;
    }
    // Length and the allowed range of the first continuation byte (which excludes overlong
    // forms, surrogates and code points past U+10FFFF).
    int needed = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead == 0xE0) {
      needed = 2, low = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
      needed = 2;
    } else if (lead == 0xED) {
      needed = 2, high = 0x9F;
    } else if (lead == 0xF0) {
      needed = 3, low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      needed = 3;
    } else if (lead == 0xF4) {
      needed = 3, high = 0x8F;
    } else {
      // 0x80 to 0xC1 and 0xF5 to 0xFF cannot start a sequence, so each is replaced alone.
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t next = i + 1;
    int taken = 0;
    while (taken < needed && next < bytes.size()) {
      const auto c = static_cast<unsigned char>(bytes[next]);
      // ED A0 80, a surrogate, stops at A0 (above 0x9F) and yields three replacements.
      const bool fits = taken == 0 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
      if (!fits) break;
      ++next;
      ++taken;
    }
    if (taken == needed) {
      out.append(bytes.substr(i, next - i));
    } else {
      out += kReplacement;  // the maximal ill-formed subpart becomes one replacement character
    }
    // The byte that did not fit is read again as a lead: E2 82 41 gives one replacement, then "A".
    i = next;
  }
  return out;
}

}  // namespace browser_bridge
