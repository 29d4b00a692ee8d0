#pragma once

// The message kinds as the code has them: the alternatives of BridgeMessage::Variant. Tests
// derive their lists of kinds from here, so that a new kind is checked without a list to update.

#include <concepts>
#include <cstddef>
#include <ostream>
#include <string_view>
#include <utility>
#include <variant>

#include "browser_bridge/BridgeMessage.hpp"

namespace browser_bridge::testing {

inline constexpr std::size_t messageKindCount = std::variant_size_v<BridgeMessage::Variant>;

// Whether alternative `Record` names a kind of its own (every one but Unknown).
template <typename Record>
concept NamedKind = requires {
  { Record::kind } -> std::convertible_to<std::string_view>;
};

// Calls `visit(index, record)` with a default-built record of each alternative, in order.
template <typename Visit>
void forEachMessageKind(Visit&& visit) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (visit(I, std::variant_alternative_t<I, BridgeMessage::Variant>{}), ...);
  }(std::make_index_sequence<messageKindCount>{});
}

// The "t" text of alternative `index`; empty for Unknown.
inline std::string_view kindName(std::size_t index) {
  std::string_view name;
  forEachMessageKind([&]<typename Record>(std::size_t i, const Record&) {
    if constexpr (NamedKind<Record>) {
      if (i == index) name = Record::kind;
    }
  });
  return name;
}

}  // namespace browser_bridge::testing

namespace browser_bridge {

// How a failing test shows a message: a kind of the vocabulary by its "t" and its encoding, and
// Unknown as Unknown with the text it carried, so that Unknown{"ping"} never reads like a kind the
// code has.
inline void PrintTo(const Unknown& unknown, std::ostream* out) {
  *out << "Unknown{t=\"" << unknown.t << "\"}";
}

inline void PrintTo(const BridgeMessage& message, std::ostream* out) {
  std::visit(
      [&]<typename Record>(const Record& record) {
        if constexpr (testing::NamedKind<Record>) {
          *out << Record::kind << ' ' << message.encoded();
        } else {
          PrintTo(record, out);
        }
      },
      message.value);
}

}  // namespace browser_bridge
