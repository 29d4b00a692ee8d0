#include "platform/Utf8.hpp"

namespace browser_bridge {
namespace {

// What a lead byte starts: the number of continuation bytes it needs, and the allowed range of
// the first of them (which excludes overlong forms, surrogates and code points past U+10FFFF).
struct Sequence {
  int needed = 0;  // none: the byte starts no sequence
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};

// One chain of tests that fills in the answer: with a return for each case GCC made the loop
// slower on text full of ill-formed bytes.
constexpr Sequence sequenceStartedBy(unsigned char lead) {
  Sequence sequence;
  if (lead >= 0xC2 && lead <= 0xDF) {
    sequence.needed = 1;
  } else if (lead == 0xE0) {
    sequence.needed = 2, sequence.low = 0xA0;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    sequence.needed = 2;
  } else if (lead == 0xED) {
    sequence.needed = 2, sequence.high = 0x9F;
  } else if (lead == 0xF0) {
    sequence.needed = 3, sequence.low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    sequence.needed = 3;
  } else if (lead == 0xF4) {
    sequence.needed = 3, sequence.high = 0x8F;
  }
  return sequence;
}

}  // namespace

std::string repairedUtf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(bytes[i++]);
      continue;
    }
    const Sequence sequence = sequenceStartedBy(lead);
    if (sequence.needed == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t next = i + 1;
    int taken = 0;
    while (taken < sequence.needed && next < bytes.size()) {
      const auto c = static_cast<unsigned char>(bytes[next]);
      const bool fits =
          taken == 0 ? (c >= sequence.low && c <= sequence.high) : (c >= 0x80 && c <= 0xBF);
      if (!fits) break;
      ++next;
      ++taken;
    }
    if (taken == sequence.needed) {
      out.append(bytes.substr(i, next - i));
    } else {
      out += kReplacement;  // the maximal ill-formed subpart becomes one replacement character
    }
    i = next;
  }
  return out;
}

}  // namespace browser_bridge
