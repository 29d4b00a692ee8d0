#pragma once

// How a receiver of the bridge's messages names what it does with each kind that may reach it,
// so that a kind passed over on purpose cannot be told from a forgotten one only by reading:
//
//   receive<Ignored<Unknown>>(message.value, Overloaded{
//       [&](const Hello& hello) { greet(hello); return handled; },
//       ...});
//
// Every kind that travels towards the receiver (direction extensionToApp or either) has a handler
// that returns `handled`, or a place in the Ignored<...> list; a kind of the other direction has
// neither, and is never handed to a handler. Anything else fails the build, naming the kind in
// the instantiation and what is missing in the message. Pure; any thread.

#include <type_traits>
#include <variant>

#include "browser_bridge/BridgeMessage.hpp"

namespace browser_bridge {

// What a handler returns once it has acted on a kind: a handler that returns nothing (`{}`) does
// not compile, so passing a kind over is written as Ignored<...>.
struct Handled {
  explicit constexpr Handled() = default;
};
inline constexpr Handled handled{};

// The handlers of one receiver, one lambda a kind.
template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// The kinds a receiver passes over on purpose.
template <typename... Kinds>
struct Ignored {
  template <typename Kind>
  static constexpr bool lists = (std::is_same_v<Kind, Kinds> || ...);
};

namespace detail {

template <typename Kind, typename Ignore, typename Handler>
consteval bool checkReceivedKind() {
  constexpr bool hasHandler = std::is_invocable_v<Handler&, const Kind&>;
  if constexpr (Kind::direction == Direction::appToExtension) {
    static_assert(!hasHandler && !Ignore::template lists<Kind>,
                  "the application's own kind never reaches it: it takes no handler and no place "
                  "in Ignored<...>");
  } else if constexpr (Ignore::template lists<Kind>) {
    static_assert(!hasHandler, "a kind listed in Ignored<...> has a handler too: keep one of them");
  } else if constexpr (!hasHandler) {
    static_assert(hasHandler,
                  "a kind the extension may send has no handler: handle it, or list it in "
                  "Ignored<...>");
  } else {
    static_assert(std::is_same_v<std::invoke_result_t<Handler&, const Kind&>, Handled>,
                  "a kind's handler returns nothing: return `handled` once it has acted, or list "
                  "the kind in Ignored<...> to pass it over");
  }
  return true;
}

}  // namespace detail

// Hands `message` to `handler` unless its kind is listed in `Ignore` or travels the other way.
template <typename Ignore, typename... Kinds, typename Handler>
void receive(const std::variant<Kinds...>& message, Handler&& handler) {
  using Handlers = std::remove_reference_t<Handler>;
  static_assert((detail::checkReceivedKind<Kinds, Ignore, Handlers>() && ...),
                "a kind is not received as it should be: the failure above names it");
  std::visit(
      [&]<typename Kind>(const Kind& value) {
        if constexpr (Kind::direction != Direction::appToExtension &&
                      !Ignore::template lists<Kind>) {
          static_cast<void>(handler(value));
        }
      },
      message);
}

}  // namespace browser_bridge
