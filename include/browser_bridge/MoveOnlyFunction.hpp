#pragma once

#include <cassert>
#include <concepts>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace browser_bridge {

// The owner of one callable with the call signature R(Args...) that may be move-only: an Asio
// completion handler, a lambda holding a promise or a work guard. The part of
// std::move_only_function that the library needs, in a form that every standard library it is
// built with provides (libc++ has no std::move_only_function).
//
// Ownership: the callable lives on the heap, owned by this object; it is destroyed with this
// object, or when another callable is assigned, whether or not it was ever called. Moving
// transfers it and leaves the source empty. A default-made or moved-from function is empty
// (converts to false); calling an empty one is a programming error (asserted in debug builds).
//
// Threads: none of its own; like any value, one thread at a time uses it.
template <typename Signature>
class MoveOnlyFunction;

namespace detail {

// What MoveOnlyFunction<R(Args...)> takes: a callable, other than such a function itself, that
// can be called with Args... for an R.
template <typename F, typename R, typename... Args>
concept StorableIn = !std::same_as<std::remove_cvref_t<F>, MoveOnlyFunction<R(Args...)>> &&
                     std::is_invocable_r_v<R, std::decay_t<F>&, Args...>;

}  // namespace detail

template <typename R, typename... Args>
class MoveOnlyFunction<R(Args...)> {
 public:
  MoveOnlyFunction() = default;

  // Takes `callable` (moved or copied in). Converts implicitly, as a lambda converts to
  // std::function.
  template <detail::StorableIn<R, Args...> F>
  MoveOnlyFunction(F&& callable)
      : callable_(std::make_unique<Holder<std::decay_t<F>>>(std::forward<F>(callable))) {}

  MoveOnlyFunction(MoveOnlyFunction&&) noexcept = default;
  MoveOnlyFunction& operator=(MoveOnlyFunction&&) noexcept = default;
  MoveOnlyFunction(const MoveOnlyFunction&) = delete;
  MoveOnlyFunction& operator=(const MoveOnlyFunction&) = delete;
  ~MoveOnlyFunction() = default;

  explicit operator bool() const noexcept { return callable_ != nullptr; }

  // Calls the callable with `args`; it may be called again unless it said otherwise.
  R operator()(Args... args) {
    assert(callable_ && "called an empty MoveOnlyFunction");
    return callable_->call(std::forward<Args>(args)...);
  }

 private:
  struct Callable {
    virtual ~Callable() = default;
    virtual R call(Args&&... args) = 0;
  };

  template <typename F>
  struct Holder final : Callable {
    template <typename G>
    explicit Holder(G&& f) : callable(std::forward<G>(f)) {}
    R call(Args&&... args) override {
      if constexpr (std::is_void_v<R>) {
        std::invoke(callable, std::forward<Args>(args)...);  // a result, if any, is dropped
      } else {
        return std::invoke(callable, std::forward<Args>(args)...);
      }
    }
    F callable;
  };

  std::unique_ptr<Callable> callable_;
};

}  // namespace browser_bridge
