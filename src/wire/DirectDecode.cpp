#include "wire/DirectDecode.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "wire/MessageReading.hpp"
#include "wire/PlainJson.hpp"

namespace browser_bridge {
namespace {

constexpr std::size_t kMaxIntegerDigits = 18;  // always fits an int64 exactly
constexpr std::size_t kMaxMembers = 16;        // more is no everyday message

// The value of eight ASCII digits, the first the most significant: pairs, then fours, then all
// eight, each step one multiplication of all lanes at once.
std::int64_t eightDigits(const char* digits) {
  std::uint64_t lanes;
  std::memcpy(&lanes, digits, sizeof lanes);
  if constexpr (std::endian::native == std::endian::big) lanes = std::byteswap(lanes);
  lanes -= 0x3030303030303030;
  lanes = (lanes * 10 + (lanes >> 8)) & 0x00FF00FF00FF00FF;
  lanes = (lanes * 100 + (lanes >> 16)) & 0x0000FFFF0000FFFF;
  return static_cast<std::int64_t>((lanes * 10000 + (lanes >> 32)) & 0xFFFFFFFF);
}

// An integer literal of at most 18 digits, as the JSON parser takes it (a 64-bit integer, then a
// double); nothing for a fraction or a longer literal, whose rounding is the parser's business.
std::optional<double> plainInteger(std::string_view literal) {
  const bool negative = literal.starts_with('-');
  const auto digits = literal.substr(negative ? 1 : 0);
  if (digits.size() > kMaxIntegerDigits || digits.find('.') != std::string_view::npos) {
    return std::nullopt;
  }
  std::int64_t whole = 0;
  std::size_t at = 0;
  for (; digits.size() - at >= 8; at += 8) whole = whole * 100'000'000 + eightDigits(&digits[at]);
  for (; at < digits.size(); ++at) whole = whole * 10 + (digits[at] - '0');
  return static_cast<double>(negative ? -whole : whole);
}

// Names compared as the lookups mostly find them: of another length, or another first byte.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || (a[0] == b[0] && a == b));
}

// The top-level members of a plain object, as scanned.
class PlainMembers final : public message_reading::Members {
 public:
  // Reads `bytes`; false when the direct path may not answer for them.
  bool read(std::string_view bytes) {
    bool plain = true;
    const bool scanned =
        plain_json::scanObject(bytes, [&](std::string_view name, const plain_json::Value& value) {
          // Which of two equal names wins is not ours to say.
          plain = plain && count_ < kMaxMembers && find(name) == nullptr;
          if (plain) slots_[count_++].slot = Slot{name, convert(value, plain)};
        });
    return scanned && plain;
  }

  message_reading::Member operator[](std::string_view name) const override {
    const Slot* slot = find(name);
    return slot ? slot->member : message_reading::Member{};
  }

 private:
  struct Slot {
    std::string_view name;
    message_reading::Member member;
  };

  const Slot* find(std::string_view name) const {
    for (const Storage& storage : std::span(slots_).first(count_)) {
      if (sameName(storage.slot.name, name)) return &storage.slot;
    }
    return nullptr;
  }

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

  // Only the first count_ slots are written: the others are not cleared for each message (16 of
  // them, more than a tap's scan costs). A slot is trivially copyable, so assigning one is all it
  // takes to hold a member.
  union Storage {
    Storage() {}
    Slot slot;
  };
  static_assert(
      std::is_trivially_copyable_v<Slot>,
      "a Slot is held by assigning it into uncleared storage: it must be trivially copyable");

  std::array<Storage, kMaxMembers> slots_;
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
