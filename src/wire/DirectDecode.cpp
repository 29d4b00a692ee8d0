#include "wire/DirectDecode.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "wire/MessageReading.hpp"
#include "wire/PlainJson.hpp"

namespace browser_bridge {
namespace {

constexpr std::size_t kMaxIntegerDigits = 18;  // always fits an int64 exactly
constexpr std::size_t kMaxMembers = 16;        // more is no everyday message

// An integer literal of at most 18 digits, as the JSON parser takes it (a 64-bit integer, then a
// double); nothing for a fraction or a longer literal, whose rounding is the parser's business.
std::optional<double> plainInteger(std::string_view literal) {
  const bool negative = literal.starts_with('-');
  const auto digits = literal.substr(negative ? 1 : 0);
  if (digits.size() > kMaxIntegerDigits || digits.find('.') != std::string_view::npos) {
    return std::nullopt;
  }
  std::int64_t whole = 0;
  for (const char d : digits) whole = whole * 10 + (d - '0');
  return static_cast<double>(negative ? -whole : whole);
}

// The top-level members of a plain object, as scanned.
class PlainMembers final : public message_reading::Members {
 public:
  // Reads `bytes`; false when the direct path may not answer for them.
  bool read(std::string_view bytes) {
    bool plain = true;
    const bool scanned =
        plain_json::scanObject(bytes, [&](std::string_view name, const plain_json::Value& value) {
          const auto taken = std::span(members_).first(count_);
          // Which of two equal names wins is not ours to say.
          plain = plain && count_ < kMaxMembers &&
                  std::ranges::none_of(taken, [&](const auto& m) { return m.first == name; });
          if (plain) members_[count_++] = {name, convert(value, plain)};
        });
    return scanned && plain;
  }

  message_reading::Member operator[](std::string_view name) const override {
    for (const auto& [key, member] : std::span(members_).first(count_)) {
      if (key == name) return member;
    }
    return {};
  }

 private:
  static message_reading::Member convert(const plain_json::Value& value, bool& plain) {
    using Member = message_reading::Member;
    using Scanned = plain_json::Value::Kind;
    switch (value.kind) {
      case Scanned::string:
        return Member::ofText(value.text);
      case Scanned::number: {
        const auto number = plainInteger(value.text);
        if (!number) plain = false;
        return Member::ofNumber(number.value_or(0));
      }
      case Scanned::trueLiteral:
      case Scanned::falseLiteral:
        return Member::ofBoolean(value.kind == Scanned::trueLiteral);
      case Scanned::null:
      case Scanned::nested:
        break;
    }
    return Member::ofOther();
  }

  std::array<std::pair<std::string_view, message_reading::Member>, kMaxMembers> members_{};
  std::size_t count_ = 0;
};

}  // namespace

std::optional<BridgeMessage> decodeDirectly(std::string_view bytes, DecodePath* path) {
  PlainMembers members;
  const bool direct = members.read(bytes);
  if (path) *path = direct ? DecodePath::direct : DecodePath::general;
  if (!direct) return BridgeMessage::decode(bytes);
  return message_reading::decode(members);
}

}  // namespace browser_bridge
