/*
 * Checks the fast scanner for a plain subset of JSON against a slower reference reader. Texts go
 * through `scannedAsTheReference`, which runs both readers on the text and on each of its prefixes
 * and requires the same verdict and the same members, down to their addresses. It returns the
 * verdict on the whole text, which the tables compare with a fixed expectation and the broader
 * sweeps often ignore. The texts are hand-picked cases, numbers and strings of many lengths, and
 * random objects.
 */
#include "wire/PlainJson.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/PlainJsonReference.hpp"

namespace browser_bridge {
namespace {

using testing::PlainJsonReference;
using Members = PlainJsonReference::Members;

// Collects the members in the order the scanner reports them. The scanner may report some before
// it meets a fault, so the list counts only when the scan succeeds. The members point into `text`,
// which has to outlive them.
std::optional<Members> scanned(std::string_view text) {
  Members members;
  const bool plain =
      plain_json::scanObject(text, [&](std::string_view name, const plain_json::Value& value) {
        members.emplace_back(name, value);
      });
  if (!plain) return std::nullopt;
  return members;
}

// Both readers' members are views into the same bytes: the same places, not only equal texts.
bool same(const std::optional<Members>& a, const std::optional<Members>& b) {
  if (a.has_value() != b.has_value()) return false;
  // The verdicts are equal at this point, so an empty `a` means that both readers refused the
  // text, and there are no members to compare.
  if (!a) return true;
  const auto sameView = [](std::string_view x, std::string_view y) {
    return x.data() == y.data() && x.size() == y.size();
  };
  return std::ranges::equal(*a, *b, [&](const auto& x, const auto& y) {
    // Names must share their address even when empty. For an empty value text it is enough that
    // both are empty, and where the two views point is not compared.
    return sameView(x.first, y.first) && x.second.kind == y.second.kind &&
           (x.second.text.empty() ? y.second.text.empty() : sameView(x.second.text, y.second.text));
  });
}

// Scans `text` from a buffer of exactly its size (so that the sanitizers see any read past its
// end), and every text it starts with, against the reference. Whether the whole text is plain.
bool scannedAsTheReference(std::string_view text) {
  // Size 0 and the full size are both included. Copying each prefix makes the work grow with the
  // square of the length: the longest text in the tables, about 100000 bytes, copies around 5 GB
  // in total.
  for (std::size_t size = 0; size <= text.size(); ++size) {
    const auto exact = std::make_unique<char[]>(size);
    std::memcpy(exact.get(), text.data(), size);
    // Both readers get this same view. Scanning separate copies would make the address comparison
    // in `same` fail for equal members.
    const std::string_view cut(exact.get(), size);
    const auto fast = scanned(cut);
    EXPECT_TRUE(same(fast, PlainJsonReference::scan(cut)))
        << "the first " << size << " bytes of " << ::testing::PrintToString(std::string(text))
        << " (fast scanner: " << (fast ? "plain" : "not plain") << ")";
    if (size == text.size()) return fast.has_value();
  }
  // Not reached, since the loop returns when `size` equals the length of the text, but the
  // function needs a value on each path.
  return false;
}

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// A text, or a piece of one, and whether the scanner takes it.
struct Case {
  std::string text;
  bool plain;
};

TEST(PlainJson, TakesExactlyThePlainSubset) {
  const Case cases[] = {
      {"{}", true},
      {" \t\r\n{ \n}\r\n ", true},
      {R"({"at":1700000000123,"r":"none","t":"tap","x":1})", true},
      {R"( { "r" : "mine" , "at" : -0.25 , "t" : "tap" } )", true},
      {R"({"":"","a":[],"b":{},"c":[ ],"d":{ },"e":true,"f":false,"g":null})", true},
      {R"({"a":[1,"x",[true,{"b":null,"c":[-1.5]}],{}]})", true},
      {R"({"a":[ 1 , { "b" : 2 } ] })", true},
      {"{\"a\":\"\x7F ~\"}", true},
      {"{\"" + std::string(40, 'k') + "\":\"" + std::string(100, 'v') + "\"}", true},
      {R"({"t":"tap",})", false},
      {R"({,})", false},
      {R"({"a" 1})", false},
      {R"({"a":})", false},
      {R"({"a":1}})", false},
      {R"({"a":1} x)", false},
      {R"({"a":1}{})", false},
      {std::string("{\"a\":1}\0", 8), false},
      {std::string("{\0}", 3), false},
      {"{\"a\":1,\f\"b\":2}", false},
      {"{\"a\":1,\v\"b\":2}", false},
      {"\xEF\xBB\xBF{}", false},
      {"[]", false},
      {R"("x")", false},
      {"1", false},
      {"", false},
      {R"({'a':1})", false},
      {R"({a:1})", false},
      {R"({"a":[1,]})", false},
      {R"({"a":[,1]})", false},
      {R"({"a":[1 2]})", false},
      {R"({"a":{"b":1,}})", false},
      {R"({"a":{1:2}})", false},
      {R"({"a":{"b"}})", false},
      {R"({"a":[}})", false},
      {R"({"a":{]})", false},
      {R"({"a":tru})", false},
      {R"({"a":truex})", false},
      {R"({"a":nul})", false},
      {R"({"a":fals})", false},
      {R"({"a":True})", false},
      {R"({"a":"\"})", false},
      {R"({"a":"\u0041"})", false},
      {"{\"a\":\"caf\xC3\xA9\"}", false},
      {"{\"\xFF\":1}", false},
      {"{\"a\":\"\t\"}", false},
      {"{\"a\":\"x\ny\"}", false},
      // Nesting: the top-level object and 31 more levels, not 32.
      {"{\"a\":" + repeated("[", 31) + repeated("]", 31) + "}", true},
      {"{\"a\":" + repeated("[", 32) + repeated("]", 32) + "}", false},
      {"{\"a\":" + repeated("{\"b\":", 31) + "1" + repeated("}", 31) + "}", true},
      {"{\"a\":" + repeated("{\"b\":", 32) + "1" + repeated("}", 32) + "}", false},
      {"{\"a\":" + repeated("[", 100000) + "}", false},
  };
  for (const auto& c : cases) {
    // `c.plain` speaks of the whole text only. The prefixes are merely compared with the reference
    // inside the call.
    EXPECT_EQ(scannedAsTheReference(c.text), c.plain) << ::testing::PrintToString(c.text);
  }
}

// Numbers: the grammar's edges, digit runs of every length around the eight-byte steps, and the
// 64-character limit, each at the end of the object and before more.
TEST(PlainJson, TakesNumbersOfThePlainGrammarOnly) {
  // The sign and the point count toward the limit: "-1." and 61 digits make 64 characters and
  // pass, one digit more fails. Exponents are refused in every form listed, although JSON allows
  // "1e5".
  const Case cases[] = {
      {"0", true},
      {"-0", true},
      {"0.0", true},
      {"-1.25", true},
      {"10", true},
      {"-", false},
      {"01", false},
      {"-01", false},
      {"00", false},
      {"1.", false},
      {".5", false},
      {"+1", false},
      {"1e5", false},
      {"1E5", false},
      {"1.5e-3", false},
      {"1.2.3", false},
      {"2-", false},
      {"0x1", false},
      {"-.5", false},
      {"--1", false},
      {"1" + std::string(63, '0'), true},
      {"1" + std::string(64, '0'), false},
      {"-1." + std::string(61, '5'), true},
      {"-1." + std::string(62, '5'), false},
  };
  for (const auto& c : cases) {
    // Puts a brace, a comma or a blank right after the number. A bad number such as "2-" has to
    // make the whole text fail, so reading the 2 and stopping there is not enough.
    for (const auto& [before, after] :
         {std::pair{"{\"n\":", "}"}, std::pair{"{\"n\":", ",\"x\":1}"},
          std::pair{"{\"n\": ", " }"}}) {
      const std::string text = before + c.text + after;
      EXPECT_EQ(scannedAsTheReference(text), c.plain) << text;
    }
  }
  for (int digits = 1; digits <= 20; ++digits) {
    // The fraction has 0, 3, 6 or 9 digits; 3 digits before the point and 3 after give 955.777.
    // The longest number is 20 + 1 + 9 = 30 characters, well under the limit, and the leading 9
    // avoids the refused leading zero.
    for (int fraction = 0; fraction <= 10; fraction += 3) {
      std::string number = "9" + std::string(static_cast<std::size_t>(digits - 1), '5');
      // Without fraction digits the point is left out too, since "9." is not a plain number.
      if (fraction > 0) number += "." + std::string(static_cast<std::size_t>(fraction), '7');
      EXPECT_TRUE(scannedAsTheReference("{\"at\":" + number + "}")) << number;
      EXPECT_TRUE(scannedAsTheReference("{\"at\":" + number + ",\"r\":\"none\"}")) << number;
      // The same number with a letter stuck to it must fail, whatever the count of digits before
      // the letter.
      EXPECT_FALSE(scannedAsTheReference("{\"at\":" + number + "x}")) << number;
    }
  }
}

// Strings of every length around the eight-byte steps, with each byte that ends or leaves the
// subset at every place, in a name and in a value, at the end of the text and before more.
TEST(PlainJson, TakesStringsOfPrintableAsciiWithoutEscapesOnly) {
  // \x1F and \x80 lie just outside the accepted range, the space and \x7F at its two ends. The
  // closing brace is an ordinary character within a string and must not be taken for the end of
  // the object.
  const char specials[] = {'"', '\\', '\0', '\x1F', '\x7F', '\x80', '\xFF', ' ', '}'};
  // Lengths up to 20 cover two full eight-byte steps and a remainder of four.
  for (std::size_t length = 0; length <= 20; ++length) {
    const std::string plain(length, 's');
    EXPECT_TRUE(scannedAsTheReference("{\"" + plain + "\":\"" + plain + "\"}"));
    EXPECT_TRUE(scannedAsTheReference("{\"t\":\"" + plain + "\",\"x\":1}"));
    for (std::size_t at = 0; at < length; ++at) {
      for (const char special : specials) {
        std::string odd = plain;
        odd[at] = special;
        // The verdict is dropped on purpose, as it depends on the byte; the comparison with the
        // reference inside the call is the check. A quote at place 2 of five gives {"ss"ss":1},
        // which is refused, while a space there is accepted.
        scannedAsTheReference("{\"" + odd + "\":1}");
        scannedAsTheReference("{\"t\":\"" + odd + "\"}");
        scannedAsTheReference("{\"t\":\"" + odd + "\",\"x\":[\"" + odd + "\"]}");
      }
    }
  }
}

// Random objects of everyday members and near misses, some with a random piece put in
// somewhere, and a message with one byte changed.
TEST(PlainJson, AgreesWithTheReferenceOnRandomTexts) {
  // Plain values stand beside near misses such as "01", "1." and "tru", so one object can hold
  // good members before the one that spoils it.
  const std::vector<std::string> values = {"0",
                                           "-0",
                                           "1",
                                           "-1.5",
                                           "1700000000123",
                                           "1700000000123.25",
                                           "01",
                                           "1.",
                                           "1e3",
                                           "-",
                                           "true",
                                           "false",
                                           "null",
                                           "tru",
                                           "[]",
                                           "{}",
                                           "[1,[2,{}]]",
                                           R"({"a":[null]})",
                                           "[1,]",
                                           R"({"a" 1})",
                                           R"("tap")",
                                           R"("")",
                                           R"("a b c d e f g h i")",
                                           R"("a\"")",
                                           "\"\x80\"",
                                           "\"\x01\"",
                                           "\"\x7F\""};
  const std::vector<std::string> names = {"t", "at", "r", "", "browser", "x y z 1 2 3"};
  const std::vector<std::string> pieces = {"{", "}",  "[", "]", ",", ":",    "\"", "\\",
                                           " ", "\t", "0", "e", ".", "\x80", "x"};
  // The fixed seed repeats the same run with a given standard library. Another library may give
  // other texts, because the standard does not fix how the distributions use the generator.
  std::mt19937 random(2027);
  const auto pick = [&random](const std::vector<std::string>& from) -> const std::string& {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
  };
  // Gives 0 to n - 1. `n` must be at least 1: with 0 the upper bound would wrap around to the
  // largest `std::size_t`.
  const auto below = [&random](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  int plain = 0;
  for (int round = 0; round < 20'000; ++round) {
    std::string text = "{";
    // Zero to four members. Names are drawn independently, so the same name can occur twice in one
    // object.
    const std::size_t count = below(5);
    for (std::size_t i = 0; i < count; ++i) {
      text += (i > 0 ? "," : "") + ("\"" + pick(names) + "\":") + pick(values);
    }
    text += "}";
    // In about one round of three a piece goes in anywhere, and the + 1 lets it also land after
    // the closing brace.
    if (below(3) == 0) text.insert(below(text.size() + 1), pick(pieces));
    // Adds 1 when the whole text is plain. The changed message below is not counted.
    plain += scannedAsTheReference(text);
    std::string tap = R"({"at":1700000000123,"r":"none","t":"tap","x":[1,{"y":null}]})";
    // The message is rebuilt each round, so one byte at most differs from the original. The new
    // byte may be any of 256, even the old one, so the text can stay plain, as when one digit
    // replaces another, and the verdict is not checked.
    tap[below(tap.size())] = static_cast<char>(below(256));
    scannedAsTheReference(tap);
  }
  EXPECT_GT(plain, 5'000);  // the generator reaches the subset often enough to mean something
}

}  // namespace
}  // namespace browser_bridge
