#pragma once

// How the bridge service's waiting operations (verdict, translatePage) end early and tell their
// caller: the cancellation a caller hands in, and the form a completion token takes.

#include <memory>
#include <type_traits>

namespace browser_bridge {

// Ends a waiting operation (verdict, translatePage) early. Made by the caller and passed to one
// operation when it starts; copies share it. cancel() may be called on any thread, any number of
// times: the operation then completes at once, on the loop's thread, with its cancelled value
// (see verdict and translatePage); called before the operation reached the loop's thread, the
// operation ends as it starts; called after it ended, it does nothing. It holds the service
// weakly.
class Cancellation {
 public:
  Cancellation();
  void cancel() const;

 private:
  friend class BrowserBridgeService;
  struct State;
  std::shared_ptr<State> state_;
};

class BrowserBridgeService;

namespace detail {

// A callback that takes a waiting operation's value, with nothing else attached that Asio would
// look at (an executor, a cancellation slot, an allocator): the core form of the operations.
template <typename Token, typename T>
concept PlainCallback = std::is_invocable_v<std::decay_t<Token>&, T> &&
                        !requires { typename std::decay_t<Token>::executor_type; } &&
                        !requires { typename std::decay_t<Token>::cancellation_slot_type; } &&
                        !requires { typename std::decay_t<Token>::allocator_type; };

// How a waiting operation started with `Token` tells its caller its value. Defined for a plain
// callback by browser_bridge/BrowserBridgeService.hpp; browser_bridge/asio/AsioLoop.hpp adds
// Asio's completion tokens (use_future, use_awaitable, bound executors and cancellation slots).
template <typename Token, typename Signature>
struct AsyncStart;

}  // namespace detail

}  // namespace browser_bridge
