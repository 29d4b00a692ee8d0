// Receivers of a vocabulary with a new kind, Ping, built once per case (BB_CASE): the well-formed
// receiver compiles, and each omission fails with the message that names what is missing
// (tests/compile/expect.cmake holds the cases).

#include <string_view>
#include <variant>

#include "wire/ReceivedKinds.hpp"

namespace browser_bridge {

struct Ping {
  static constexpr std::string_view kind = "ping";
  static constexpr Direction direction = Direction::extensionToApp;
};

using Vocabulary = std::variant<Hello, Ping, AppStatus, Unknown>;

void receiveOne(const Vocabulary& message) {
  const auto hello = [](const Hello&) { return handled; };
#if BB_CASE == 0  // Ping handled, Unknown passed over by name
  receive<Ignored<Unknown>>(message, Overloaded{hello, [](const Ping&) { return handled; }});
#elif BB_CASE == 1  // Ping passed over silently
  receive<Ignored<Unknown>>(message, Overloaded{hello, [](const Ping&) {}});
#elif BB_CASE == 2  // Ping forgotten
  receive<Ignored<Unknown>>(message, Overloaded{hello});
#elif BB_CASE == 3  // the application's own kind given a handler
  receive<Ignored<Unknown, Ping>>(message,
                                  Overloaded{hello, [](const AppStatus&) { return handled; }});
#elif BB_CASE == 4  // Ping both ignored and handled
  receive<Ignored<Unknown, Ping>>(message,
                                  Overloaded{hello, [](const Ping&) { return handled; }});
#endif
}

}  // namespace browser_bridge
