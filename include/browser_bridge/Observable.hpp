#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace browser_bridge {

// Keeps one observer registered while it lives: destroying it (or calling cancel()) removes the
// observer. Move-only. Harmless when it outlives the list it came from. Use it on the thread that
// owns the list.
class [[nodiscard]] Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, {})) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      cancel();
      cancel_ = std::exchange(other.cancel_, {});
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { cancel(); }

  // Removes the observer now; it is not called again, not even by a notification in progress.
  void cancel() {
    if (auto cancel = std::exchange(cancel_, {})) cancel();
  }

 private:
  std::function<void()> cancel_;
};

// A small registry of observers of one property. Observers take no arguments: they read the
// property when told that it changed. Not thread-safe: subscribe, notify and cancel on the
// owner's thread.
class ObserverList {
 public:
  using Observer = std::function<void()>;

  // Registers `observer` until the returned subscription ends.
  Subscription subscribe(Observer observer) {
    auto slot = std::make_shared<Slot>(Slot{std::move(observer), true});
    registry_->entries.push_back(slot);
    std::weak_ptr<Registry> registry = registry_;
    return Subscription([registry, weakSlot = std::weak_ptr<Slot>(slot)] {
      auto slot = weakSlot.lock();
      if (!slot) return;
      slot->active = false;
      if (auto owner = registry.lock()) std::erase(owner->entries, slot);
    });
  }

  // Calls every observer registered when the call starts, in the order they subscribed. An
  // observer may subscribe others (called from the next notification on) or cancel any
  // subscription (a cancelled observer that has not been called yet is skipped).
  void notify() const {
    const auto entries = registry_->entries;
    for (const auto& slot : entries) {
      if (slot->active) slot->observer();
    }
  }

  // The number of observers registered.
  std::size_t size() const { return registry_->entries.size(); }

 private:
  struct Slot {
    Observer observer;
    bool active = false;
  };
  struct Registry {
    std::vector<std::shared_ptr<Slot>> entries;  // not `slots`: Qt's keyword macro
  };
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
};

}  // namespace browser_bridge
