/*
 * Checks that repairedUtf8 keeps well-formed text and puts U+FFFD in place of ill-formed bytes.
 */
#include "platform/Utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace browser_bridge {
namespace {

TEST(Utf8Test, RepairedReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  // Literals are split before "b" because a hex escape would swallow it as another digit. The
  // surrogate gives three replacements, as A0 cannot follow ED and each byte fails alone.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"a\xE2\x82"
       "b",
       "a" + r + "b"},                      // truncated three-byte sequence: one replacement
      {"\xC0\xAF", r + r},                  // overlong lead byte
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xE2\x82", r},
  };
  for (const auto& c : cases) EXPECT_EQ(repairedUtf8(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace browser_bridge
