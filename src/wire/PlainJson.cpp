#include "wire/PlainJson.hpp"

#include <cstdint>
#include <cstring>

namespace browser_bridge::plain_json {
namespace {

constexpr int kMaxDepth = 32;  // far below json::maxDepth
constexpr long kMaxNumberLength = 64;

// Whether none of the eight bytes at `at` is '"', '\\', a control character or non-ASCII.
bool plainWord(const char* at) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t highs = 0x8080808080808080;
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  const auto hasZero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  const std::uint64_t special = hasZero(word ^ (ones * '"')) | hasZero(word ^ (ones * '\\')) |
                                ((word - ones * 0x20) & ~word & highs) | (word & highs);
  return special == 0;
}

}  // namespace

bool Scanner::open(bool& empty) {
  skipSpace();
  if (!take('{')) return false;
  skipSpace();
  empty = take('}');
  return true;
}

bool Scanner::member(std::string_view& name, Value& value) {
  return memberAt(name, value, 1);
}

bool Scanner::next(bool& more) {
  return after('}', more);
}

bool Scanner::atEnd() {
  skipSpace();
  return p_ == end_;
}

void Scanner::skipSpace() {
  while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
}

bool Scanner::take(char c) {
  if (p_ == end_ || *p_ != c) return false;
  ++p_;
  return true;
}

bool Scanner::digit() const {
  return p_ != end_ && *p_ >= '0' && *p_ <= '9';
}

// Long strings (the padding of a large message) are scanned eight bytes at a time.
bool Scanner::string(std::string_view& content) {
  if (!take('"')) return false;
  const char* start = p_;
  while (end_ - p_ >= 8 && plainWord(p_)) p_ += 8;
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

bool Scanner::number() {
  const char* start = p_;
  take('-');
  if (take('0')) {
    if (digit()) return false;
  } else {
    if (!digit()) return false;
    while (digit()) ++p_;
  }
  if (take('.')) {
    if (!digit()) return false;
    while (digit()) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) return false;
  return p_ - start <= kMaxNumberLength;
}

bool Scanner::literal(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() ||
      std::string_view(p_, word.size()) != word) {
    return false;
  }
  p_ += word.size();
  return true;
}

bool Scanner::value(Value& value, int depth) {
  if (p_ == end_) return false;
  using Kind = Value::Kind;
  switch (*p_) {
    case '{':
      value.kind = Kind::nested;
      return object(depth + 1);
    case '[':
      value.kind = Kind::nested;
      return array(depth + 1);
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

bool Scanner::memberAt(std::string_view& name, Value& value, int depth) {
  if (!string(name)) return false;
  skipSpace();
  if (!take(':')) return false;
  skipSpace();
  return this->value(value, depth);
}

bool Scanner::after(char close, bool& more) {
  skipSpace();
  more = !take(close);
  if (!more) return true;
  if (!take(',')) return false;
  skipSpace();
  return true;
}

// An array or object inside a member's value: checked, not kept.
bool Scanner::object(int depth) {
  if (depth > kMaxDepth) return false;
  ++p_;
  skipSpace();
  for (bool more = !take('}'); more;) {
    std::string_view name;
    Value ignored;
    if (!memberAt(name, ignored, depth) || !after('}', more)) return false;
  }
  return true;
}

bool Scanner::array(int depth) {
  if (depth > kMaxDepth) return false;
  ++p_;
  skipSpace();
  for (bool more = !take(']'); more;) {
    Value ignored;
    if (!value(ignored, depth) || !after(']', more)) return false;
  }
  return true;
}

}  // namespace browser_bridge::plain_json
