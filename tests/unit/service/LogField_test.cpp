// A peer's text in the log: escaped so that it cannot forge a line or drive a terminal, cut so
// that it cannot fill the log.

#include "service/LogField.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace browser_bridge {
namespace {

TEST(LogField, EscapesWhatCouldForgeALineOrDriveATerminal) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"com.google.Chrome", "com.google.Chrome"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},  // UTF-8 stays
      {"a\nb\rc\td\\e", "a\\nb\\rc\\td\\\\e"},
      {std::string("\0\x01\x1b[2J\x7f", 7), "\\x00\\x01\\x1B[2J\\x7F"},
      {"\xff\xfe", "\\xFF\\xFE"},           // not UTF-8 at all
      {"\xc0\xaf", "\\xC0\\xAF"},           // an overlong slash
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},  // a surrogate
      {"ok\xe2\x80", "ok\\xE2\\x80"},       // cut short at the end
      {"\xc2\x9b"
       "31m",
       "\\u{009B}31m"},  // the C1 control sequence introducer
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xae"
       "c",
       "a\\u{2028}b\\u{202E}c"},
  };
  for (const auto& c : cases) EXPECT_EQ(logField(c.in), c.out) << c.in;
}

TEST(LogField, CutsAtACharacterWithAMarker) {
  EXPECT_EQ(logField(std::string(maxLogFieldBytes, 'x')), std::string(maxLogFieldBytes, 'x'));
  EXPECT_EQ(logField(std::string(maxLogFieldBytes + 1, 'x')),
            std::string(maxLogFieldBytes, 'x') + "\xE2\x80\xA6(+1 bytes)");
  // Never inside an escape or a character: what does not fit whole is left out whole.
  EXPECT_EQ(logField("abc\n", 4), "abc\xE2\x80\xA6(+1 bytes)");
  EXPECT_EQ(logField("ab\xc3\xa9", 3), "ab\xE2\x80\xA6(+2 bytes)");
  EXPECT_EQ(logField(std::string(1 << 20, '\n'), 9).substr(0, 8), "\\n\\n\\n\\n");
}

}  // namespace
}  // namespace browser_bridge
