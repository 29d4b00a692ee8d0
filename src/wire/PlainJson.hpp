#pragma once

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

// The scanner's own steps, for scanObject below.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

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
  void skipSpace();
  bool take(char c);
  template <typename Marks>
  void skipWords(Marks marks);
  bool string(std::string_view& content);
  bool number();
  bool literal(std::string_view word);
  bool value(Value& value, int depth);
  bool memberAt(std::string_view& name, Value& value, int depth);
  bool after(char close, bool& more);
  bool nested(int depth);

  const char* p_;
  const char* const end_;
};

// The steps, inline: the relay classifies every message with them.
namespace detail {

inline constexpr int kMaxDepth = 32;  // far below json::maxDepth
inline constexpr long kMaxNumberLength = 64;

inline constexpr std::uint64_t kOnes = 0x0101010101010101;
inline constexpr std::uint64_t kHighs = 0x8080808080808080;

inline std::uint64_t word(const char* at) {
  std::uint64_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// The high bit of each of the eight bytes at `at` that is '"', '\\', a control character or
// non-ASCII. Bytes above the first such byte may be marked wrongly (a borrow runs upwards), so
// only the lowest mark counts.
inline std::uint64_t specialBytes(const char* at) {
  const std::uint64_t value = word(at);
  const auto hasZero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  return hasZero(value ^ (kOnes * '"')) | hasZero(value ^ (kOnes * '\\')) |
         ((value - kOnes * 0x20) & ~value & kHighs) | (value & kHighs);
}

// The high bit of each of the eight bytes at `at` that is not an ASCII digit; exact for every
// byte (no arithmetic crosses between bytes).
inline std::uint64_t nonDigits(const char* at) {
  const std::uint64_t value = word(at);
  // A digit is 0x30..0x39: its high nibble is 3 and its low one below 10.
  const std::uint64_t highNibble = (value & (kOnes * 0xF0)) ^ (kOnes * 0x30);
  const std::uint64_t lowAbove9 = ((value & (kOnes * 0x0F)) + kOnes * 0x06) & (kOnes * 0x10);
  const std::uint64_t bad = highNibble | lowAbove9;
  // Any bit set in a byte moves to its high bit.
  return (((bad & ~kHighs) + ~kHighs) | bad) & kHighs;
}

// How many bytes come before the first marked one, in memory order.
inline int firstMarked(std::uint64_t marks) {
  if constexpr (std::endian::native == std::endian::little) {
    return std::countr_zero(marks) / 8;
  } else {
    return std::countl_zero(marks) / 8;
  }
}

// Past a run of digits from `p`, eight bytes at a time while eight are left.
inline const char* skipDigits(const char* p, const char* end) {
  while (end - p >= 8) {
    const std::uint64_t marked = nonDigits(p);
    if (marked != 0) return p + firstMarked(marked);
    p += 8;
  }
  while (p != end && *p >= '0' && *p <= '9') ++p;
  return p;
}

// The end of the JSON number literal that starts at `p`: -?(0|[1-9][0-9]*)(.[0-9]+)?, and
// ([eE][+-]?[0-9]+)? after it when `exponent`; nothing (nullptr) when the bytes there are no
// number, or one with a leading zero. The one number grammar of the wire layer: the plain scanner
// takes it without the exponent, the rewrite of overflowing numbers (json) with it.
inline const char* numberEnd(const char* p, const char* end, bool exponent) {
  const auto isDigit = [&] { return p != end && *p >= '0' && *p <= '9'; };
  if (p != end && *p == '-') ++p;
  if (p != end && *p == '0') {
    ++p;
    if (isDigit()) return nullptr;
  } else {
    if (!isDigit()) return nullptr;
    p = skipDigits(p, end);
  }
  if (p != end && *p == '.') {
    ++p;
    if (!isDigit()) return nullptr;
    p = skipDigits(p, end);
  }
  if (exponent && p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (!isDigit()) return nullptr;
    p = skipDigits(p, end);
  }
  return p;
}

}  // namespace detail

inline bool Scanner::open(bool& empty) {
  skipSpace();
  if (!take('{')) return false;
  skipSpace();
  empty = take('}');
  return true;
}

inline bool Scanner::member(std::string_view& name, Value& value) {
  return memberAt(name, value, 1);
}

inline bool Scanner::next(bool& more) {
  return after('}', more);
}

inline bool Scanner::atEnd() {
  skipSpace();
  return p_ == end_;
}

inline void Scanner::skipSpace() {
  // What a browser writes has no white space between tokens: one comparison says so.
  while (p_ != end_ && static_cast<unsigned char>(*p_) <= ' ' &&
         (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
    ++p_;
  }
}

inline bool Scanner::take(char c) {
  if (p_ == end_ || *p_ != c) return false;
  ++p_;
  return true;
}

// Moves on eight bytes at a time while eight are left and `marks` marks none of them, then to
// the first marked one; the bytes after that, or a short end, are the caller's.
template <typename Marks>
inline void Scanner::skipWords(Marks marks) {
  while (end_ - p_ >= 8) {
    const std::uint64_t marked = marks(p_);
    if (marked != 0) {
      p_ += detail::firstMarked(marked);
      return;
    }
    p_ += 8;
  }
}

// Strings are scanned eight bytes at a time up to their first special byte (the closing quote,
// or one that leaves the plain subset), then byte by byte.
inline bool Scanner::string(std::string_view& content) {
  if (!take('"')) return false;
  const char* start = p_;
  skipWords([](const char* at) { return detail::specialBytes(at); });
  while (p_ != end_) {
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      content = std::string_view(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      return true;
    }
    if (c == '\\' || c < 0x20 || c >= 0x80) return false;
    ++p_;
  }
  return false;
}

inline bool Scanner::number() {
  const char* start = p_;
  const char* after = detail::numberEnd(p_, end_, /*exponent=*/false);
  if (after == nullptr) return false;
  p_ = after;
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) return false;
  return p_ - start <= detail::kMaxNumberLength;
}

inline bool Scanner::literal(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() ||
      std::string_view(p_, word.size()) != word) {
    return false;
  }
  p_ += word.size();
  return true;
}

inline bool Scanner::value(Value& value, int depth) {
  if (p_ == end_) return false;
  using Kind = Value::Kind;
  switch (*p_) {
    case '{':
    case '[':
      value.kind = Kind::nested;
      return nested(depth + 1);
    case '"':
      value.kind = Kind::string;
      return string(value.text);
    case 't':
      value.kind = Kind::trueLiteral;
      return literal("true");
    case 'f':
      value.kind = Kind::falseLiteral;
      return literal("false");
    case 'n':
      value.kind = Kind::null;
      return literal("null");
    default: {
      value.kind = Kind::number;
      const char* start = p_;
      if (!number()) return false;
      value.text = std::string_view(start, static_cast<std::size_t>(p_ - start));
      return true;
    }
  }
}

inline bool Scanner::memberAt(std::string_view& name, Value& value, int depth) {
  if (!string(name)) return false;
  skipSpace();
  if (!take(':')) return false;
  skipSpace();
  return this->value(value, depth);
}

inline bool Scanner::after(char close, bool& more) {
  skipSpace();
  more = !take(close);
  if (!more) return true;
  if (!take(',')) return false;
  skipSpace();
  return true;
}

// An object or array inside a member's value: checked, not kept.
inline bool Scanner::nested(int depth) {
  if (depth > detail::kMaxDepth) return false;
  const bool isObject = *p_ == '{';
  const char close = isObject ? '}' : ']';
  ++p_;
  skipSpace();
  for (bool more = !take(close); more;) {
    std::string_view name;
    Value ignored;
    const bool read = isObject ? memberAt(name, ignored, depth) : value(ignored, depth);
    if (!read || !after(close, more)) return false;
  }
  return true;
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
