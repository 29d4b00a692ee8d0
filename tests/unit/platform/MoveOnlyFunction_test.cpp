#include "browser_bridge/MoveOnlyFunction.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

namespace browser_bridge {
namespace {

// A callable that cannot be copied and records, through a shared count, how many of it are
// alive.
class Tracked {
 public:
  explicit Tracked(std::shared_ptr<int> alive) : alive_(std::move(alive)) { ++*alive_; }
  Tracked(Tracked&& other) noexcept : alive_(other.alive_) { ++*alive_; }
  Tracked& operator=(Tracked&&) = delete;
  ~Tracked() { --*alive_; }

  int operator()(int value) { return value + *alive_; }

 private:
  std::shared_ptr<int> alive_;
};

TEST(MoveOnlyFunction, HoldsMoveOnlyCallablesAndArguments) {
  auto owned = std::make_unique<std::string>("kept ");
  MoveOnlyFunction<std::string(std::unique_ptr<std::string>)> append =
      [owned = std::move(owned)](std::unique_ptr<std::string> tail) { return *owned + *tail; };
  ASSERT_TRUE(append);
  EXPECT_EQ(append(std::make_unique<std::string>("once")), "kept once");
  EXPECT_EQ(append(std::make_unique<std::string>("twice")), "kept twice");

  // A result the signature has no room for is dropped.
  int calls = 0;
  MoveOnlyFunction<void()> counter = [&calls] { return ++calls; };
  counter();
  EXPECT_EQ(calls, 1);
}

TEST(MoveOnlyFunction, OwnsExactlyOneCallableUntilDestroyedOrReplaced) {
  const auto alive = std::make_shared<int>(0);
  {
    MoveOnlyFunction<int(int)> first = Tracked(alive);
    EXPECT_EQ(*alive, 1);
    EXPECT_EQ(first(10), 11);

    MoveOnlyFunction<int(int)> second = std::move(first);
    EXPECT_FALSE(first);  // a moved-from function is empty
    ASSERT_TRUE(second);
    EXPECT_EQ(*alive, 1);
    EXPECT_EQ(second(10), 11);

    MoveOnlyFunction<int(int)> third = Tracked(alive);
    EXPECT_EQ(*alive, 2);
    second = std::move(third);  // the callable second held goes
    EXPECT_EQ(*alive, 1);
    EXPECT_TRUE(second);
  }
  // Never called or called, each is destroyed with its owner.
  EXPECT_EQ(*alive, 0);
  EXPECT_FALSE(MoveOnlyFunction<void()>());
}

}  // namespace
}  // namespace browser_bridge
