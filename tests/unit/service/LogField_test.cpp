// A peer's text in the log: escaped so that it cannot forge a line, a field or a cut, nor drive a
// terminal or turn the line's direction; quoted when it is not shown as it came or holds what
// separates fields; cut so that it cannot fill the log.

#include "service/LogField.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "service/LogFieldTable.hpp"

namespace browser_bridge {
namespace {

// The UTF-8 form of `point`.
std::string utf8(char32_t point) {
  std::string out;
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xC0 | (point >> 6));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    out += static_cast<char>(0xE0 | (point >> 12));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (point >> 18));
    out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
  return out;
}

// "U+XXXX", for the failure messages.
std::string name(char32_t point) {
  char out[16];
  std::snprintf(out, sizeof out, "U+%04X", static_cast<unsigned>(point));
  return out;
}

std::string escaped(char32_t point) {
  char out[16];
  std::snprintf(out, sizeof out, "\\u{%04X}", static_cast<unsigned>(point));
  return out;
}

TEST(LogField, OrdinaryTextIsWrittenAsItCame) {
  for (const std::string ordinary :
       {"com.google.Chrome", "org.chromium.Chromium", "1.0", "2.0.1", "Alt", "unknown", "?", "off",
        "-", "flatpak:org.chromium.Chromium", "caf\xc3\xa9\xf0\x9f\x98\x80", "a,b;c:d/e"}) {
    EXPECT_EQ(logField(ordinary), ordinary);
  }
}

TEST(LogField, EscapesWhatCouldForgeALineOrDriveATerminal) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},  // UTF-8 stays
      {"a\nb\rc\td\\e", "\"a\\nb\\rc\\td\\\\e\""},
      {std::string("\0\x01\x1b[2J\x7f", 7), "\"\\x00\\x01\\x1B[2J\\x7F\""},
      {"\xff\xfe", "\"\\xFF\\xFE\""},           // not UTF-8 at all
      {"\xc0\xaf", "\"\\xC0\\xAF\""},           // an overlong slash
      {"\xed\xa0\x80", "\"\\xED\\xA0\\x80\""},  // a surrogate
      {"ok\xe2\x80", "\"ok\\xE2\\x80\""},       // cut short at the end
      {"\xc2\x9b"
       "31m",
       "\"\\u{009B}31m\""},  // the C1 control sequence introducer
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xae"
       "c",
       "\"a\\u{2028}b\\u{202E}c\""},
      // The bidirectional marks and the invisible characters (Unicode category Cf).
      {"a\xe2\x80\x8f"
       "b",
       "\"a\\u{200F}b\""},  // RIGHT-TO-LEFT MARK
      {"a\xd8\x9c"
       "b",
       "\"a\\u{061C}b\""},  // ARABIC LETTER MARK
      {"a\xe2\x80\x8b"
       "b",
       "\"a\\u{200B}b\""},  // ZERO WIDTH SPACE
      {"\xef\xbb\xbf"
       "ab",
       "\"\\u{FEFF}ab\""},  // BYTE ORDER MARK
      {"a\xe2\x81\xa0"
       "b",
       "\"a\\u{2060}b\""},  // WORD JOINER
      {"a\xc2\xad"
       "b",
       "\"a\\u{00AD}b\""},  // SOFT HYPHEN
      {"a\xf3\xa0\x80\x81", "\"a\\u{E0001}\""},  // LANGUAGE TAG
  };
  for (const auto& c : cases) EXPECT_EQ(logField(c.in), c.out) << c.in;
}

// What separates fields is a space followed by "name=": no value can hold it, nor a quote that
// would end it early.
TEST(LogField, AValueThatCouldLookLikeMoreFieldsIsQuoted) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"1.0 browser=com.google.Chrome key=Alt", "\"1.0 browser=com.google.Chrome key=Alt\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\"", "\"\\\"\""},
      {"a\\\" b=c", "\"a\\\\\\\" b=c\""},
      {"", "\"\""},  // nothing at all is still one field
      {" ", "\" \""},
      // Other space separators (Zs) look like a space.
      {"1.0\xc2\xa0"
       "browser=x",
       "\"1.0\xc2\xa0"
       "browser=x\""},
      {"1.0\xe3\x80\x80"
       "key",
       "\"1.0\xe3\x80\x80"
       "key\""},
  };
  for (const auto& c : cases) EXPECT_EQ(logField(c.in), c.out) << c.in;
}

TEST(LogField, EveryFormatCharacterOfTheTableIsEscapedAndEverySpaceQuoted) {
  ASSERT_FALSE(log_field::unicodeVersion.empty());
  for (const auto& range : log_field::escaped) {
    for (const char32_t point : {range.first, range.last}) {
      EXPECT_TRUE(isControlOrFormat(point)) << name(point);
      EXPECT_EQ(logField("a" + utf8(point)), "\"a" + escaped(point) + "\"") << name(point);
    }
  }
  for (const char32_t point : {0x061C, 0x200E, 0x200F, 0x202A, 0x202E, 0x2066, 0x2069, 0x200B,
                               0x200D, 0x2060, 0xFEFF, 0x2028, 0x2029}) {
    EXPECT_TRUE(isControlOrFormat(point)) << name(point);
  }
  for (const auto& range : log_field::spaces) {
    for (const char32_t point : {range.first, range.last}) {
      EXPECT_FALSE(isControlOrFormat(point)) << name(point);
      EXPECT_EQ(logField("a" + utf8(point)), "\"a" + utf8(point) + "\"") << name(point);
    }
  }
  // Symbols next to the ranges stay.
  for (const char32_t point : {0x00AC, 0x00AE, 0x2010, 0x2027, 0x2030, 0xFF01}) {
    EXPECT_FALSE(isControlOrFormat(point)) << name(point);
    EXPECT_EQ(logField("a" + utf8(point)), "a" + utf8(point)) << name(point);
  }
}

TEST(LogField, CutsAtACharacterWithAMarker) {
  EXPECT_EQ(logField(std::string(maxLogFieldBytes, 'x')), std::string(maxLogFieldBytes, 'x'));
  EXPECT_EQ(logField(std::string(maxLogFieldBytes + 1, 'x')),
            std::string(maxLogFieldBytes, 'x') + "\xE2\x80\xA6(+1 bytes)");
  // Never inside an escape or a character: what does not fit whole is left out whole.
  EXPECT_EQ(logField("abc\n", 4), "abc\xE2\x80\xA6(+1 bytes)");
  EXPECT_EQ(logField("ab\xc3\xa9", 3), "ab\xE2\x80\xA6(+2 bytes)");
  EXPECT_EQ(logField(std::string(1 << 20, '\n'), 9),
            "\"\\n\\n\\n\\n\"\xE2\x80\xA6(+1048572 bytes)");
  // The quotes are not counted; the marker comes after the closing one.
  EXPECT_EQ(logField("a b c d", 3), "\"a b\"\xE2\x80\xA6(+4 bytes)");
  EXPECT_EQ(logField("\n", 1), "\"\"\xE2\x80\xA6(+1 bytes)");
}

// "…(+N bytes)" is said by the service alone: a peer that writes it has its "…" escaped and its
// text quoted.
TEST(LogField, APeerCannotWriteTheCutMarker) {
  EXPECT_EQ(logField("1.0\xE2\x80\xA6(+77 bytes)"), "\"1.0\\u{2026}(+77 bytes)\"");
  EXPECT_EQ(logField("1.0\xE2\x80\xA6"), "\"1.0\\u{2026}\"");
  EXPECT_EQ(logField("1.0...(+77 bytes)"), "\"1.0...(+77 bytes)\"");
  // A genuine cut of a text that holds one: the marker is the service's, once.
  const std::string text = std::string(maxLogFieldBytes, 'x') + "\xE2\x80\xA6(+77 bytes)";
  EXPECT_EQ(logField(text), std::string(maxLogFieldBytes, 'x') + "\xE2\x80\xA6(+" +
                                std::to_string(text.size() - maxLogFieldBytes) + " bytes)");
  const std::string spaced = "x " + text;
  EXPECT_EQ(logField(spaced), "\"x " + std::string(maxLogFieldBytes - 2, 'x') + "\"\xE2\x80\xA6(+" +
                                  std::to_string(spaced.size() - maxLogFieldBytes) + " bytes)");
}

TEST(LogField, Utf8SequencesAreReadWhole) {
  char32_t point = 0;
  EXPECT_EQ(utf8SequenceAt("", point), 0u);
  EXPECT_EQ(utf8SequenceAt("a", point), 1u);
  EXPECT_EQ(point, U'a');
  EXPECT_EQ(utf8SequenceAt("\xE2\x80\xA6z", point), 3u);
  EXPECT_EQ(point, U'\u2026');
  EXPECT_EQ(utf8SequenceAt("\xF0\x9F\x98\x80", point), 4u);
  EXPECT_EQ(point, U'\U0001F600');
  EXPECT_EQ(utf8SequenceAt("\xE2\x80", point), 0u);
  EXPECT_EQ(utf8SequenceAt("\xC0\xAF", point), 0u);
}

}  // namespace
}  // namespace browser_bridge
