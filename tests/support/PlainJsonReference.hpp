#pragma once

// The plain subset of plain_json::scanObject, read one byte at a time by the simplest code that
// says it: what the fast scanner must agree with, member for member, on every text.

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "wire/PlainJson.hpp"

namespace browser_bridge::testing {

class PlainJsonReference {
 public:
  using Members = std::vector<std::pair<std::string_view, plain_json::Value>>;

  // The top-level members in order, repeats included; nothing when the text leaves the subset.
  static std::optional<Members> scan(std::string_view text) {
    PlainJsonReference reader(text);
    Members members;
    if (!reader.object(members)) return std::nullopt;
    reader.space();
    if (reader.at_ != text.size()) return std::nullopt;
    return members;
  }

 private:
  using Kind = plain_json::Value::Kind;
  static constexpr int kMaxDepth = 32;
  static constexpr std::size_t kMaxNumberLength = 64;

  explicit PlainJsonReference(std::string_view text) : text_(text) {}

  // The next byte, or 0 at the end (no token holds a 0x00 byte).
  unsigned char peek() const { return at_ < text_.size() ? text_[at_] : 0; }
  static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

  void space() {
    while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') ++at_;
  }

  bool take(char c) {
    if (peek() != static_cast<unsigned char>(c)) return false;
    ++at_;
    return true;
  }

  bool object(Members& members) {
    space();
    if (!take('{')) return false;
    space();
    if (take('}')) return true;
    for (;;) {
      std::string_view name;
      plain_json::Value value;
      if (!string(name)) return false;
      space();
      if (!take(':')) return false;
      space();
      if (!this->value(value, 1)) return false;
      members.emplace_back(name, value);
      space();
      if (take('}')) return true;
      if (!take(',')) return false;
      space();
    }
  }

  // Printable ASCII (0x20 to 0x7F), no quote, no backslash.
  bool string(std::string_view& content) {
    if (!take('"')) return false;
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] != '"') {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
      ++at_;
    }
    if (at_ == text_.size()) return false;
    content = text_.substr(start, at_ - start);
    ++at_;
    return true;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?, no exponent after it, at most 64 characters.
  bool number(std::string_view& literal) {
    const std::size_t start = at_;
    take('-');
    if (take('0')) {
      if (digit(peek())) return false;
    } else {
      if (!digit(peek())) return false;
      while (digit(peek())) ++at_;
    }
    if (take('.')) {
      if (!digit(peek())) return false;
      while (digit(peek())) ++at_;
    }
    if (peek() == 'e' || peek() == 'E') return false;
    literal = text_.substr(start, at_ - start);
    return literal.size() <= kMaxNumberLength;
  }

  bool word(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // `depth` counts the arrays and objects around the value, the top-level object included.
  bool value(plain_json::Value& value, int depth) {
    switch (peek()) {
      case '{':
      case '[':
        value.kind = Kind::nested;
        return nested(depth + 1);
      case '"':
        value.kind = Kind::string;
        return string(value.text);
      case 't':
        value.kind = Kind::trueLiteral;
        return word("true");
      case 'f':
        value.kind = Kind::falseLiteral;
        return word("false");
      case 'n':
        value.kind = Kind::null;
        return word("null");
      default:
        value.kind = Kind::number;
        return number(value.text);
    }
  }

  bool nested(int depth) {
    if (depth > kMaxDepth) return false;
    const char close = peek() == '{' ? '}' : ']';
    ++at_;
    space();
    if (take(close)) return true;
    for (;;) {
      plain_json::Value ignored;
      std::string_view name;
      if (close == '}') {
        if (!string(name)) return false;
        space();
        if (!take(':')) return false;
        space();
      }
      if (!value(ignored, depth)) return false;
      space();
      if (take(close)) return true;
      if (!take(',')) return false;
      space();
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace browser_bridge::testing
