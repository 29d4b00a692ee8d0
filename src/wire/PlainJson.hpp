#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace browser_bridge::plain_json {

// A value at the top level of an object, as the plain scanner saw it.
struct Value {
  enum class Kind { string, number, trueLiteral, falseLiteral, null, nested };
  Kind kind = Kind::null;
  // A string's content (no escapes, so these are its bytes) or a number's literal text.
  std::string_view text;
};

// The scanner's own steps, for scanObject below. Between open and the closing brace of the
// top-level object, bytes are read without a bound check: open makes sure that the last byte
// other than white space is a closing brace (as it must be), which ends every token and every
// run of white space; the tokens are scanned up to it, so none reaches past it, and a nested
// value that ends on it leaves the top-level object unclosed.
class Scanner {
 public:
  explicit Scanner(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), last_(end_) {}

  // Leading white space and the opening brace of the top-level object; `empty` when the closing
  // brace follows at once.
  bool open(bool& empty);
  // One member "name": value of the top-level object.
  bool member(std::string_view& name, Value& value);
  // After a member: true with `more` set when a comma follows, true with `more` clear at the
  // closing brace.
  bool next(bool& more);
  // Whether nothing but white space follows.
  bool atEnd();

 private:
  // The byte at p_, which is at most last_.
  unsigned char peek() const { return static_cast<unsigned char>(*p_); }
  void skipSpace();

  const char* const begin_;
  const char* p_;
  const char* const end_;
  const char* last_;  // the last byte other than white space, a closing brace once open
};

// The steps, inline: the relay classifies every message with them. Left to itself the compiler
// makes calls of the larger ones, which costs a tap more than the scan itself.
#define BB_PLAIN_JSON_STEP [[gnu::always_inline]] inline

namespace detail {

inline constexpr int kMaxDepth = 32;  // far below json::maxDepth
inline constexpr long kMaxNumberLength = 64;

inline constexpr std::uint64_t kOnes = 0x0101010101010101;
inline constexpr std::uint64_t kHighs = 0x8080808080808080;

// The byte at `at`, or 0x00 at `end`. `kBraced`: `end` is the top-level object's closing brace,
// which ends every token as 0x00 would, and is read as it is.
template <bool kBraced>
inline unsigned char byteAt(const char* at, const char* end) {
  if constexpr (kBraced) return static_cast<unsigned char>(*at);
  return at != end ? static_cast<unsigned char>(*at) : 0;
}

inline bool isSpace(unsigned char c) {
  return c <= ' ' && (c == ' ' || c == '\n' || c == '\r' || c == '\t');
}

inline bool isDigit(unsigned char c) {
  return c - unsigned{'0'} < 10;
}

template <bool kBraced>
BB_PLAIN_JSON_STEP const char* skipSpace(const char* p, const char* end) {
  while (isSpace(byteAt<kBraced>(p, end))) ++p;
  return p;
}

// The eight bytes from `at` as one word, the first the lowest on every machine (so that borrows
// and carries run from earlier bytes to later ones), those at or past `end` read as 0x00. Near
// the end of a text of eight bytes or more, its last eight are read and shifted, so that no byte
// outside the text is touched.
BB_PLAIN_JSON_STEP std::uint64_t wordAt(const char* at, const char* begin, const char* end) {
  const auto left = end - at;
  std::uint64_t value;
  if (left >= 8) [[likely]] {
    std::memcpy(&value, at, sizeof value);
    if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
    return value;
  }
  value = 0;
  unsigned before = 0;  // bits of what was read that come before `at`
  if (left > 0 && end - begin >= 8) {
    std::memcpy(&value, end - 8, sizeof value);
    before = static_cast<unsigned>(8 - left) * 8;
  } else if (left > 0) {
    std::memcpy(&value, at, static_cast<std::size_t>(left));
  }
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  return value >> before;
}

// The high bit of each byte of `value` that is '"', '\\', a control character or non-ASCII.
// Bytes after the first such byte may be marked wrongly (a borrow runs on to later bytes), so
// only the first mark counts. Each term sets the high bit of the bytes it looks for; where it sets
// it for another byte without a borrow, that byte is non-ASCII, which the last term marks anyway.
inline std::uint64_t specialBytes(std::uint64_t value) {
  return (((value ^ (kOnes * '"')) - kOnes) | ((value ^ (kOnes * '\\')) - kOnes) |
          (value - kOnes * 0x20) | value) &
         kHighs;
}

// The high bit of each byte of `value` that is not an ASCII digit; as above, only the first mark
// counts. Less '0', a digit is below 10: a byte that is not gets its high bit from the
// subtraction (below '0', borrowing from the next byte) or from adding 0x76.
inline std::uint64_t nonDigits(std::uint64_t value) {
  const std::uint64_t less = value - kOnes * '0';
  return ((less + kOnes * 0x76) | less) & kHighs;
}

// How many bytes come before the first marked one.
inline int firstMarked(std::uint64_t marks) {
  return std::countr_zero(marks) / 8;
}

// The first byte from `p` that `marks` marks, eight bytes a step; at most `end`, where the 0x00
// bytes that wordAt reads are marked by both masks above.
template <typename Marks>
BB_PLAIN_JSON_STEP const char* firstMarkedFrom(const char* p, const char* begin, const char* end,
                                               Marks marks) {
  for (;; p += 8) {
    if (const std::uint64_t marked = marks(wordAt(p, begin, end)); marked != 0) {
      return p + firstMarked(marked);
    }
  }
}

// Past a run of digits from `p`: a 13-digit time stamp in two steps.
BB_PLAIN_JSON_STEP const char* skipDigits(const char* p, const char* begin, const char* end) {
  return firstMarkedFrom(p, begin, end, nonDigits);
}

// The steps from here on scan inside the top-level object, `end` its closing brace (byteAt), but
// numberEnd, which also reads number tokens on their own (kBraced false).

// What a byte is inside a plain string.
enum class StringByte : unsigned char { plain, quote, other };

inline constexpr auto kStringBytes = [] {
  std::array<StringByte, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = c == '"'                             ? StringByte::quote
               : c < 0x20 || c >= 0x80 || c == '\\' ? StringByte::other
                                                    : StringByte::plain;
  }
  return table;
}();

// The closing quote of the plain string whose content starts at `p`; nothing (nullptr) when a
// byte outside printable ASCII, a backslash or the end comes first. Names and kinds are mostly a
// few bytes long: the first four are looked up one at a time, the rest go eight a step.
BB_PLAIN_JSON_STEP const char* closingQuote(const char* p, const char* begin, const char* end) {
  if (end - p >= 4) {
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      const StringByte kind = kStringBytes[static_cast<unsigned char>(p[i])];
      if (kind != StringByte::plain) return kind == StringByte::quote ? p + i : nullptr;
    }
    p += 4;
  }
  p = firstMarkedFrom(p, begin, end, specialBytes);
  return *p == '"' ? p : nullptr;
}

// The end of the JSON number literal that starts at `p`: -?(0|[1-9][0-9]*)(.[0-9]+)?, and
// ([eE][+-]?[0-9]+)? after it when `exponent`; nothing (nullptr) when the bytes there are no
// number, or one with a leading zero. The one number grammar of the wire layer: the plain scanner
// takes it without the exponent, the rewrite of overflowing numbers (json) with it. `begin`, the
// start of the text around it, lets digit runs near its end go eight bytes a step too.
template <bool kBraced>
BB_PLAIN_JSON_STEP const char* numberEnd(const char* begin, const char* p, const char* end,
                                         bool exponent) {
  const auto byteAt = [end](const char* at) { return detail::byteAt<kBraced>(at, end); };
  if (byteAt(p) == '-') ++p;
  if (byteAt(p) == '0') {
    ++p;
    if (isDigit(byteAt(p))) return nullptr;
  } else {
    if (!isDigit(byteAt(p))) return nullptr;
    // A number of one digit is common ("v":1): no word step for it.
    p = isDigit(byteAt(p + 1)) ? skipDigits(p + 2, begin, end) : p + 1;
  }
  if (byteAt(p) == '.') {
    if (!isDigit(byteAt(p + 1))) return nullptr;
    p = skipDigits(p + 2, begin, end);
  }
  if (exponent && (byteAt(p) | 0x20) == 'e') {
    ++p;
    if (byteAt(p) == '+' || byteAt(p) == '-') ++p;
    if (!isDigit(byteAt(p))) return nullptr;
    p = skipDigits(p + 1, begin, end);
  }
  return p;
}

inline const char* numberEnd(const char* p, const char* end, bool exponent) {
  return numberEnd<false>(p, p, end, exponent);
}

// The end of `word` when the bytes at `p` are it.
BB_PLAIN_JSON_STEP const char* literalEnd(const char* p, const char* end, std::string_view word) {
  if (static_cast<std::size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size())) {
    return nullptr;
  }
  return p + word.size();
}

// The end of the string, number or literal that starts at `p`, with its kind; nothing (nullptr)
// when there is none of the plain subset there.
BB_PLAIN_JSON_STEP const char* scalarEnd(const char* p, const char* begin, const char* end,
                                         Value::Kind& kind) {
  using Kind = Value::Kind;
  // The everyday kinds first.
  if (*p == '"') {
    kind = Kind::string;
    const char* close = closingQuote(p + 1, begin, end);
    return close ? close + 1 : nullptr;
  }
  if (isDigit(static_cast<unsigned char>(*p)) || *p == '-') {
    kind = Kind::number;
    const char* after = numberEnd<true>(begin, p, end, /*exponent=*/false);
    if (after == nullptr || (*after | 0x20) == 'e' || after - p > kMaxNumberLength) return nullptr;
    return after;
  }
  switch (*p) {
    case 't':
      kind = Kind::trueLiteral;
      return literalEnd(p, end, "true");
    case 'f':
      kind = Kind::falseLiteral;
      return literalEnd(p, end, "false");
    case 'n':
      kind = Kind::null;
      return literalEnd(p, end, "null");
    default:
      return nullptr;
  }
}

// The end of the array or object that opens at `p`, `depth` levels deep counting the top-level
// object as 1, checked and not kept; nothing (nullptr) when it leaves the subset. It calls itself
// for what it holds (at most kMaxDepth deep), so it stays a call of its own.
inline const char* nestedEnd(const char* p, const char* begin, const char* end, int depth) {
  if (depth > kMaxDepth) return nullptr;
  const bool object = *p == '{';
  const char close = object ? '}' : ']';
  p = skipSpace<true>(p + 1, end);
  if (*p == close) return p + 1;
  for (;;) {
    if (object) {
      if (*p != '"' || !(p = closingQuote(p + 1, begin, end))) return nullptr;
      p = skipSpace<true>(p + 1, end);
      if (*p != ':') return nullptr;
      p = skipSpace<true>(p + 1, end);
    }
    Value::Kind kind{};
    const char first = *p;
    p = first == '{' || first == '[' ? nestedEnd(p, begin, end, depth + 1)
                                     : scalarEnd(p, begin, end, kind);
    if (p == nullptr || p > end) return nullptr;  // not past the top-level object's brace
    p = skipSpace<true>(p, end);
    if (*p == close) return p + 1;
    if (*p != ',') return nullptr;
    p = skipSpace<true>(p + 1, end);
  }
}

}  // namespace detail

// Up to the next byte other than white space, which the closing brace at last_ bounds.
BB_PLAIN_JSON_STEP void Scanner::skipSpace() {
  while (detail::isSpace(peek())) ++p_;
}

BB_PLAIN_JSON_STEP bool Scanner::open(bool& empty) {
  p_ = detail::skipSpace<false>(p_, end_);
  while (last_ != p_ && detail::isSpace(static_cast<unsigned char>(last_[-1]))) --last_;
  if (last_ - p_ < 2 || *p_ != '{' || *--last_ != '}') return false;
  ++p_;
  skipSpace();
  empty = peek() == '}';
  if (empty) ++p_;
  return true;
}

// What a browser writes has no white space between tokens: each step looks for the byte it
// expects first, and skips white space only when that is not there.
BB_PLAIN_JSON_STEP bool Scanner::member(std::string_view& name, Value& value) {
  using Kind = Value::Kind;
  const char* close = peek() == '"' ? detail::closingQuote(p_ + 1, begin_, last_) : nullptr;
  if (close == nullptr) return false;
  name = std::string_view(p_ + 1, static_cast<std::size_t>(close - p_ - 1));
  p_ = close + 1;
  if (peek() != ':') skipSpace();
  if (peek() != ':') return false;
  ++p_;
  if (detail::isSpace(peek())) skipSpace();
  const char* start = p_;
  const char* after = detail::scalarEnd(p_, begin_, last_, value.kind);
  if (after == nullptr) {
    if (peek() != '{' && peek() != '[') return false;
    value.kind = Kind::nested;
    after = detail::nestedEnd(p_, begin_, last_, 2);
    if (after == nullptr || after > last_) return false;
    p_ = after;
    return true;
  }
  p_ = after;
  if (value.kind == Kind::string) {
    value.text = std::string_view(start + 1, static_cast<std::size_t>(p_ - start - 2));
  } else if (value.kind == Kind::number) {
    value.text = std::string_view(start, static_cast<std::size_t>(p_ - start));
  }
  return true;
}

BB_PLAIN_JSON_STEP bool Scanner::next(bool& more) {
  if (peek() != ',' && peek() != '}') skipSpace();
  if (peek() == ',') {
    ++p_;
    more = true;
    if (peek() != '"') skipSpace();
    return true;
  }
  if (peek() != '}') return false;
  ++p_;
  more = false;
  return true;
}

// Past the closing brace: checked reads again.
BB_PLAIN_JSON_STEP bool Scanner::atEnd() {
  return detail::skipSpace<false>(p_, end_) == end_;
}

// Scans `text` as one JSON object inside a plain subset of JSON, where validity is plain to see:
// strings of printable ASCII without escapes; numbers -?(0|[1-9][0-9]*)(.[0-9]+)? of at most 64
// characters (no exponent, so always finite); true, false and null; arrays and objects inside
// the top-level object at most 32 deep. Calls `onMember(name, value)` for each top-level member
// in order, repeats included. False when the text is not wholly inside that subset (which says
// nothing about whether it is JSON): the caller takes its general path. Thread-safe.
template <typename OnMember>
bool scanObject(std::string_view text, OnMember&& onMember) {
  Scanner scanner(text);
  bool empty = false;
  if (!scanner.open(empty)) return false;
  for (bool more = !empty; more;) {
    std::string_view name;
    Value value;
    if (!scanner.member(name, value)) return false;
    onMember(name, value);
    if (!scanner.next(more)) return false;
  }
  return scanner.atEnd();
}

}  // namespace browser_bridge::plain_json

#undef BB_PLAIN_JSON_STEP
