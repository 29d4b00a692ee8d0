// The helper's stand-ins for _dl_find_object and arc4random (apps/VeltoBridge/GlibcCompat.cpp).
// This program is linked as the helper is (--wrap for both and, outside sanitizer builds, the C++
// run time linked in), so `_dl_find_object` and `arc4random` here are the stand-ins and
// `__real_...` are glibc's.

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

extern "C" int __real__dl_find_object(void* address, dl_find_object* result);

namespace {

int globalInThisProgram = 1;

int throwAt(int depth) {
  if (depth == 0) throw std::runtime_error("from the bottom");
  return throwAt(depth - 1) + 1;
}

TEST(GlibcCompat, FindObjectAgreesWithGlibc) {
  int onTheStack = 0;
  const auto onTheHeap = std::make_unique<int>(0);
  struct Case {
    const char* what;
    void* address;
  };
  const Case cases[] = {
      {"a function of this program", reinterpret_cast<void*>(&throwAt)},
      {"a global of this program", &globalInThisProgram},
      {"a C library function", reinterpret_cast<void*>(&::write)},
      {"a C library global", &environ},
      {"the stack", &onTheStack},
      {"the heap", onTheHeap.get()},
      {"null", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dl_find_object ours{};
    dl_find_object glibcs{};
    const int found = _dl_find_object(c.address, &ours);
    ASSERT_EQ(found, __real__dl_find_object(c.address, &glibcs));
    if (found != 0) continue;
    EXPECT_EQ(ours.dlfo_eh_frame, glibcs.dlfo_eh_frame);
    EXPECT_NE(ours.dlfo_eh_frame, nullptr);
    EXPECT_LE(ours.dlfo_map_start, c.address);
    EXPECT_GT(ours.dlfo_map_end, c.address);
    // glibc's names the object's link map, the stand-in leaves it out: the two really differ, so
    // the wrap is in force for this program, and so for its unwinder.
    EXPECT_NE(glibcs.dlfo_link_map, nullptr);
    EXPECT_EQ(ours.dlfo_link_map, nullptr);
  }
}

TEST(GlibcCompat, ExceptionsUnwind) {
  for (const int depth : {0, 1, 50}) {
    SCOPED_TRACE(depth);
    try {
      throwAt(depth);
      ADD_FAILURE() << "nothing was thrown";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "from the bottom");
    }
  }
  // One thrown inside the C++ run time.
  EXPECT_THROW(static_cast<void>(std::string("abc").at(7)), std::out_of_range);
}

TEST(GlibcCompat, Arc4randomGivesRandomBits) {
  // 64 draws of 32 bits: a stub returning a constant, or bytes left unfilled, shows as repeats.
  std::set<std::uint32_t> draws;
  std::uint32_t seenBits = 0;
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t value = arc4random();
    draws.insert(value);
    seenBits |= value;
  }
  EXPECT_GT(draws.size(), 60u);
  EXPECT_EQ(seenBits, 0xffffffffu);
  // The C++ run time's own use of it, where its library offers that source (libstdc++ does,
  // libc++ takes only device paths and throws).
  try {
    std::random_device device("arc4random");
    EXPECT_NE(device(), device());
  } catch (const std::exception&) {
  }
}

}  // namespace
