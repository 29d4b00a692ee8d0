/*
 * Pins the bridge message decoder and encoder to exact tables, then checks the JSON reader and
 * writer beneath them. Each input text goes through both the general and the direct decoder, and
 * the two must give the same optional message. Messages then go the other way, to exact bytes and
 * back through the decoder, with the lossy cases spelled out one by one. Loops over the message
 * variant make a newly added kind fail until it has exact bytes here and reads back as itself. The
 * last tests cover number layout, the number grammar, the shared nesting limit and raw NUL bytes.
 */
#include "browser_bridge/BridgeMessage.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "support/MessageKinds.hpp"
#include "wire/DirectDecode.hpp"
#include "wire/Json.hpp"
#include "wire/PlainJson.hpp"

namespace browser_bridge {

namespace {

// Takes seconds, while the wire's "at" counts milliseconds: at(1700000000.123) stands for
// 1700000000123 in the tables below.
Instant at(double seconds) {
  return Instant(Seconds(seconds));
}

// The enumerator noText travels as "none", so its own name is refused on the way in. Matching is
// exact: a capital letter or a trailing space gives no value.
TEST(TapResult, WireTexts) {
  EXPECT_EQ(rawValue(TapResult::mine), "mine");
  EXPECT_EQ(rawValue(TapResult::noText), "none");
  EXPECT_EQ(rawValue(TapResult::paused), "paused");
  EXPECT_EQ(tapResultFromRawValue("none"), TapResult::noText);
  EXPECT_EQ(tapResultFromRawValue("paused"), TapResult::paused);
  EXPECT_EQ(tapResultFromRawValue("noText"), std::nullopt);
  EXPECT_EQ(tapResultFromRawValue("Mine"), std::nullopt);
  EXPECT_EQ(tapResultFromRawValue("mine "), std::nullopt);
}

// Separates three outcomes. An optional member of the wrong type counts as absent, a bad or
// missing required member turns the message into Unknown with its "t" kept, and broken JSON or a
// "t" that is not text gives no message.
TEST(BridgeMessage, DecodesBytes) {
  struct Case {
    std::string input;
    // An empty optional means there is no message, which differs from Unknown: {"t":""} still
    // gives Unknown{""}, while {"t":5} gives nothing.
    std::optional<BridgeMessage> expected;
  };
  // Integers may be written as whole doubles, so 7.0 reads as 7 but 2.5 is absent. The lower bound
  // is exclusive: -9223372036854775808 (-2^63) is dropped, while the next double above it, 1024
  // higher, is kept. For "ok", 0 and 1 stand in for false and true and 2 does not; the reverse
  // fails, since true is no number for "v" or "at".
  const Case cases[] = {
      {R"({"t":"hello"})", Hello{}},
      {R"({"t":"hello","v":1,"ext":"1.2","key":"Alt","browser":"com.google.Chrome","origin":"chrome-extension://abc/"})",
       Hello{1, "1.2", "Alt", "com.google.Chrome", "chrome-extension://abc/"}},
      {R"({"t":"hello","key":null,"v":"1"})", Hello{}},
      {R"({"t":"hello","key":5,"v":2.5})", Hello{}},
      {R"({"t":"hello","v":7.0,"ext":true})", Hello{7}},
      {R"({"t":"hello","v":1e19})", Hello{}},
      {R"({"t":"hello","v":true})", Hello{}},
      {R"({"t":"hello","v":-9223372036854775808})", Hello{}},
      {R"({"t":"hello","v":-9223372036854774784})", Hello{-9223372036854774784LL}},
      {R"({"t":"tap","at":1700000000123,"r":"noText"})", Unknown{"tap"}},
      {R"({"t":"tap","at":1700000000123,"r":"none"})", Tap{at(1700000000.123), TapResult::noText}},
      {R"({"t":"tap","at":1700000000123.5,"r":"mine"})", Tap{at(1700000000.1235), TapResult::mine}},
      {R"({"t":"tap","at":"1700000000123","r":"mine"})", Unknown{"tap"}},
      {R"({"t":"tap","at":true,"r":"mine"})", Unknown{"tap"}},
      {R"({"t":"tap","r":"mine"})", Unknown{"tap"}},
      {R"({"t":"translated","id":4.0,"ok":1})", Translated{4, true, std::nullopt}},
      {R"({"t":"translated","id":4,"ok":false,"mode":"page"})", Translated{4, false, "page"}},
      {R"({"t":"translated","id":4,"ok":0})", Translated{4, false, std::nullopt}},
      {R"({"t":"translated","id":4.5,"ok":true})", Unknown{"translated"}},
      {R"({"t":"translated","id":4,"ok":2})", Unknown{"translated"}},
      {R"({"t":"translated","id":4,"ok":"true"})", Unknown{"translated"}},
      {R"({"t":"app","running":true})", AppStatus{true, std::nullopt}},
      {R"({"t":"app","running":false,"version":"2.0","v":"x"})", AppStatus{false, "2.0"}},
      {R"({"t":"app"})", Unknown{"app"}},
      {R"({"t":"translatePage","id":1,"x":10})", Unknown{"translatePage"}},
      {R"({"t":"translatePage","id":1,"x":10,"y":-2.5})", TranslatePage{1, 10, -2.5}},
      {R"({"t":"Hello"})", Unknown{"Hello"}},
      {R"({"t":"bye","x":1})", Unknown{"bye"}},
      {R"({"t":""})", Unknown{""}},
      {R"({"t":5})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([])", std::nullopt},
      {R"("hello")", std::nullopt},
      {R"(null)", std::nullopt},
      {R"({"t":"hello"} x)", std::nullopt},
      {R"({"t":"hello"} /* c */)", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {"{\"t\":\"hel\xff\"}", std::nullopt},
      // A number literal that a double cannot hold leaves its member absent, nothing more.
      {R"({"t":"tap","at":1e400,"r":"none"})", Unknown{"tap"}},
      {R"({"t":"tap","at":-1e400,"r":"none"})", Unknown{"tap"}},
      {R"({"t":"tap","at":1E+400,"r":"none"})", Unknown{"tap"}},
      {R"({"t":"tap","at":1e-400,"r":"none"})", Tap{at(0), TapResult::noText}},
      {R"({"t":"translated","id":-1e400,"ok":true})", Unknown{"translated"}},
      {R"({"t":"translated","id":1e-400,"ok":true})", Translated{0, true, std::nullopt}},
      {R"({"t":"translated","id":4,"ok":1e400,"mode":"m"})", Unknown{"translated"}},
      {R"({"t":"translated","id":4,"ok":true,"mode":"1e400","n":[1e400,{"a":-1e400}]})",
       Translated{4, true, "1e400"}},
      {R"({"t":"translatePage","id":1,"x":1e400,"y":2})", Unknown{"translatePage"}},
      {R"({"t":"hello","v":1e400,"ext":"1"})", Hello{std::nullopt, "1"}},
      {"{\"t\":\"hello\",\"v\":1" + std::string(400, '0') + ",\"ext\":\"1\"}",
       Hello{std::nullopt, "1"}},
      {R"({"t":1e400})", std::nullopt},
      {R"({"t":"tap","at":1e400,"r":"none"} x)", std::nullopt},
      {R"({"t":"tap","at":1e400.5,"r":"none"})", std::nullopt},
      {R"({"t":"tap","at":01e400,"r":"none"})", std::nullopt},
      {R"([1e400])", std::nullopt},
  };
  // Both decoders: the general one and the direct one (which may hand the bytes on).
  for (const auto& c : cases) {
    EXPECT_EQ(BridgeMessage::decode(std::string_view(c.input)), c.expected) << c.input;
    // Called without the path argument, because this table mixes inputs for either path and checks
    // the answer alone.
    EXPECT_EQ(decodeDirectly(c.input), c.expected) << c.input;
  }
  // The object form, handed a number no JSON text can hold, gives the same.
  const double infinity = std::numeric_limits<double>::infinity();
  EXPECT_EQ(BridgeMessage::decode(nlohmann::json{{"t", "tap"}, {"at", infinity}, {"r", "none"}}),
            BridgeMessage(Unknown{"tap"}));
  // The id is required and an infinity converts to no integer, so the valid "ok" beside it cannot
  // save the message.
  EXPECT_EQ(
      BridgeMessage::decode(nlohmann::json{{"t", "translated"}, {"id", -infinity}, {"ok", true}}),
      BridgeMessage(Unknown{"translated"}));
}

// Compares whole strings, so member order, number layout and escaping are all part of what is
// fixed here.
TEST(BridgeMessage, EncodesExactBytes) {
  struct Case {
    BridgeMessage message;
    const char* expected;
  };
  // Members come out in alphabetical order. Absent optionals are left out, except Hello's key,
  // which is written as null. Instants round to the nearest millisecond: .1234 s gives 123 and
  // .1236 s gives 124. A message JSON cannot carry, through NaN, infinity or invalid UTF-8, is
  // replaced whole by {"t":"unknown"}.
  const Case cases[] = {
      {AppStatus{false}, R"({"running":false,"t":"app","v":1})"},
      {AppStatus{true, "3.1.4"}, R"({"running":true,"t":"app","v":1,"version":"3.1.4"})"},
      {Tap{at(1700000000.123), TapResult::noText}, R"({"at":1700000000123,"r":"none","t":"tap"})"},
      {Tap{at(1700000000.1234), TapResult::mine}, R"({"at":1700000000123,"r":"mine","t":"tap"})"},
      {Tap{at(1700000000.1236), TapResult::paused},
       R"({"at":1700000000124,"r":"paused","t":"tap"})"},
      {Hello{}, R"({"key":null,"t":"hello"})"},
      {Hello{1, "1.0", "Alt", "com.google.Chrome", "chrome-extension://abc/"},
       R"({"browser":"com.google.Chrome","ext":"1.0","key":"Alt","origin":"chrome-extension://abc/","t":"hello","v":1})"},
      {Translated{9, true, "full"}, R"({"id":9,"mode":"full","ok":true,"t":"translated"})"},
      {Translated{9, false}, R"({"id":9,"ok":false,"t":"translated"})"},
      {TranslatePage{3, 10.5, -7}, R"({"id":3,"t":"translatePage","x":10.5,"y":-7})"},
      {TranslatePage{3, 0.1, 1e300}, R"({"id":3,"t":"translatePage","x":0.1,"y":1e+300})"},
      {TranslatePage{3, std::nan(""), 0}, R"({"t":"unknown"})"},
      {TranslatePage{3, std::numeric_limits<double>::infinity(), 0}, R"({"t":"unknown"})"},
      {Unknown{"bye"}, R"({"t":"bye"})"},
      {Unknown{"hello"}, R"({"t":"hello"})"},
      {Unknown{"a\"b\\c\n\x01/é"}, "{\"t\":\"a\\\"b\\\\c\\n\\u0001/é\"}"},
      {Unknown{"bad \xff utf8"}, R"({"t":"unknown"})"},
  };
  // One flag for each alternative of the variant, set by the loop below through the message's
  // index.
  bool covered[testing::messageKindCount] = {};
  for (const auto& c : cases) {
    EXPECT_EQ(c.message.encoded(), c.expected) << c.expected;
    covered[c.message.value.index()] = true;
  }
  // A new kind is written out byte for byte here too.
  for (std::size_t index = 0; index < testing::messageKindCount; ++index) {
    // Fails for a kind with no row in the table, and names it, so adding an alternative means
    // adding its bytes above.
    EXPECT_TRUE(covered[index]) << "no exact bytes for the kind \"" << testing::kindName(index)
                                << "\" (alternative " << index << ")";
  }
}

TEST(BridgeMessage, RoundTripsWithTheDocumentedExceptions) {
  // Values chosen to survive exactly: -(2^53) has an exact double, and .125 s is both a binary
  // fraction and a whole 125 ms.
  const BridgeMessage same[] = {
      Hello{},
      Hello{-3, "ext", "key", "browser", "chrome-extension://id/path"},
      Translated{-(std::int64_t{1} << 53), false, "m"},
      AppStatus{true, "v"},
      TranslatePage{5, 0.1, -1e-300},
      Unknown{"other"},
      Tap{at(1700000000.125), TapResult::paused},
  };
  for (const auto& message : same) {
    EXPECT_EQ(BridgeMessage::decode(message.encoded()), message) << message.encoded();
  }
  // Sub-millisecond instants come back rounded to whole milliseconds.
  EXPECT_EQ(
      BridgeMessage::decode(BridgeMessage(Tap{at(1700000000.1236), TapResult::mine}).encoded()),
      BridgeMessage(Tap{at(1700000000.124), TapResult::mine}));
  // An unknown carrying a known kind's name comes back as that kind.
  EXPECT_EQ(BridgeMessage::decode(BridgeMessage(Unknown{"hello"}).encoded()),
            BridgeMessage(Hello{}));
  // Integers beyond 2^53 come back rounded to the nearest double.
  const std::int64_t big = (std::int64_t{1} << 53) + 1;
  // 2^53 + 1 = 9007199254740993 lies midway between two doubles. The tie goes to the even one,
  // 9007199254740992, which is big - 1.
  EXPECT_EQ(BridgeMessage::decode(BridgeMessage(Translated{big, true}).encoded()),
            BridgeMessage(Translated{big - 1, true}));
  // A message that cannot be written comes back as unknown "unknown".
  EXPECT_EQ(BridgeMessage::decode(BridgeMessage(TranslatePage{1, INFINITY, 0}).encoded()),
            BridgeMessage(Unknown{"unknown"}));
}

// Every alternative of the message, whatever kinds are added: each named one writes its own "t"
// and reads back as itself, so that a kind encoded but never decoded (read as Unknown) fails
// here. Only Unknown has no name of its own, and it comes last.
TEST(BridgeMessage, EveryKindRoundTripsThroughEncodeAndDecode) {
  // Collects the names across the calls of the lambda below. insert reports false in its second
  // member when a name is already there, which is how two kinds sharing a name are caught.
  std::set<std::string_view> names;
  // The lambda is a template over the record type because each alternative is a type of its own;
  // index is its position in the variant.
  testing::forEachMessageKind([&]<typename Record>(std::size_t index, const Record& record) {
    const BridgeMessage message(record);
    SCOPED_TRACE(message.encoded());
    // Must be decided at compile time: a record without a name has no Record::kind, and the first
    // branch would not compile for it.
    if constexpr (testing::NamedKind<Record>) {
      EXPECT_FALSE(Record::kind.empty());
      EXPECT_TRUE(names.insert(Record::kind).second) << "two kinds named " << Record::kind;
      EXPECT_EQ(message.jsonObject().at("t"), Record::kind);
    } else {
      // Unnamed records may sit at the last index and nowhere else, so a new kind added after
      // Unknown or without a name fails here.
      EXPECT_EQ(index, testing::messageKindCount - 1) << "only Unknown is unnamed, and last";
    }
    const auto decoded = BridgeMessage::decode(message.encoded());
    // Guards the dereferences below. A failed ASSERT returns from this lambda call, not from the
    // test, so the remaining kinds are still checked.
    ASSERT_TRUE(decoded.has_value());
    // Comparing the index as well shows directly when a known kind came back as another
    // alternative, such as Unknown.
    EXPECT_EQ(decoded->value.index(), index);
    EXPECT_EQ(*decoded, message);
  });
  // Every alternative but one must have added a distinct name; together with the index check, that
  // one is the last.
  EXPECT_EQ(names.size(), testing::messageKindCount - 1);
}

// A failure shows which kind it met: a text the decoder did not understand is not printed like
// the kind of that name.
TEST(BridgeMessage, PrintsUnknownApartFromTheKindOfItsName) {
  // Builds two messages for each named kind, the real record and an Unknown carrying the same
  // name, and requires different printed forms.
  testing::forEachMessageKind([]<typename Record>(std::size_t, const Record& record) {
    if constexpr (testing::NamedKind<Record>) {
      const auto unknown =
          ::testing::PrintToString(BridgeMessage(Unknown{std::string(Record::kind)}));
      const auto known = ::testing::PrintToString(BridgeMessage(record));
      EXPECT_EQ(unknown, "Unknown{t=\"" + std::string(Record::kind) + "\"}");
      // Checks the prefix alone, since the members printed after the brace differ from kind to
      // kind.
      EXPECT_TRUE(known.starts_with(std::string(Record::kind) + " {")) << known;
    }
  });
}

// Equality compares the coordinates as doubles, and NaN differs from itself. A message holding NaN
// can therefore never be the expected value of an EXPECT_EQ, which is why the encoding table
// checks its bytes instead.
TEST(BridgeMessage, NaNCoordinatesNeverCompareEqual) {
  const BridgeMessage a = TranslatePage{1, std::nan(""), 0};
  EXPECT_FALSE(a == a);
}

TEST(Json, CompactAndPrettyWriters) {
  // The members are given out of order on purpose: nlohmann::json keeps object keys sorted, so
  // both writers must give a, b, c, d.
  const auto value =
      nlohmann::json::parse(R"({"b":[1,2.5,{"z":null,"a":true}],"a":"x/y","c":{},"d":[]})");
  EXPECT_EQ(json::writeCompact(value),
            R"({"a":"x/y","b":[1,2.5,{"a":true,"z":null}],"c":{},"d":[]})");
  // The pretty form indents by two spaces, puts a space on both sides of the colon and keeps empty
  // arrays and objects on one line.
  EXPECT_EQ(json::writePretty(value),
            "{\n  \"a\" : \"x/y\",\n  \"b\" : [\n    1,\n    2.5,\n    {\n      \"a\" : true,\n"
            "      \"z\" : null\n    }\n  ],\n  \"c\" : {},\n  \"d\" : []\n}");
  // A whole double is written without ".0", as the millisecond instants need. 1e20 switches to an
  // exponent, negative zero loses its sign, and a fraction keeps the digits needed to read back as
  // the same double.
  EXPECT_EQ(json::writeCompact(nlohmann::json(1700000000123.0)), "1700000000123");
  EXPECT_EQ(json::writeCompact(nlohmann::json(9007199254740994.0)), "9007199254740994");
  EXPECT_EQ(json::writeCompact(nlohmann::json(1e20)), "1e+20");
  EXPECT_EQ(json::writeCompact(nlohmann::json(-0.0)), "0");
  EXPECT_EQ(json::writeCompact(nlohmann::json(0.30000000000000004)), "0.30000000000000004");
  // Nesting deep enough to threaten the stack is refused rather than written.
  nlohmann::json deep = nlohmann::json::array();
  // Each turn wraps the value in one more array, moving it so the growing tree is not copied; 2000
  // turns around the first empty array make 2001 levels.
  for (int i = 0; i < 2000; ++i) deep = nlohmann::json::array({std::move(deep)});
  EXPECT_EQ(json::writeCompact(deep), std::nullopt);
}

// Puts inner between balanced brackets: nested(2, "1") is [[1]]. levels must not be negative, as
// the cast would turn it into a huge length.
std::string nested(int levels, std::string_view inner = "") {
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(levels), ']');
}

// The one number grammar, as the plain scanner takes it (no exponent) and the rewrite of
// overflowing numbers does: how much of each text is the number, or -1 for none.
TEST(Json, OneNumberGrammarWithAndWithoutTheExponent) {
  // Without the exponent, "1e5" ends after the 1, and the caller is left to deal with the "e".
  // With it, all three characters count, and "1e+" is no number at all because an exponent once
  // begun needs a digit. A leading zero or a bare point fails either way.
  const struct {
    std::string_view text;
    int plain;
    int full;
  } cases[] = {
      {"0", 1, 1},        {"-0", 2, 2},   {"12.50,", 5, 5}, {"1e5", 1, 3},
      {"-2.5E-3}", 4, 7}, {"1e+", 1, -1}, {"01", -1, -1},   {"-", -1, -1},
      {"1.", -1, -1},     {".5", -1, -1}, {"", -1, -1},     {"12345678901234567", 17, 17},
  };
  for (const auto& c : cases) {
    const char* begin = c.text.data();
    const char* end = begin + c.text.size();
    for (const auto& [exponent, expected] : {std::pair{false, c.plain}, std::pair{true, c.full}}) {
      // Returns a pointer just past the number, or null when the text does not start with one, so
      // the difference to begin is its length.
      const char* after = plain_json::detail::numberEnd(begin, end, exponent);
      EXPECT_EQ(after ? static_cast<int>(after - begin) : -1, expected)
          << c.text << (exponent ? " with" : " without") << " the exponent";
    }
  }
}

TEST(Json, ReaderAndWriterShareOneDepthLimit) {
  // Exactly maxDepth levels are read and written again; one more is refused by both.
  const auto deepest = json::parse(nested(json::maxDepth, "1"));
  // The writer check below dereferences the result, so the test stops here if the reader refuses
  // the deepest permitted text.
  ASSERT_TRUE(deepest.has_value());
  EXPECT_EQ(json::writeCompact(*deepest), nested(json::maxDepth, "1"));
  EXPECT_EQ(json::parse(nested(json::maxDepth + 1)), std::nullopt);
  // Wrapping the parsed value in one more array reaches maxDepth + 1 without the reader, which
  // would have refused such a text; this tests the writer's own limit.
  nlohmann::json tooDeep = *deepest;
  tooDeep = nlohmann::json::array({std::move(tooDeep)});
  EXPECT_EQ(json::writeCompact(tooDeep), std::nullopt);
  // Far deeper than any stack could recurse, well inside the 1 MiB limit: refused, no crash.
  EXPECT_EQ(json::parse(R"({"t":"tap","x":)" + nested(400'000) + "}"), std::nullopt);
  // Brackets inside strings do not count, escaped quotes do not end a string.
  EXPECT_TRUE(json::parse(R"(["\"[[[[", ")" + std::string(1000, '{') + R"("])").has_value());
}

TEST(Json, RawNulNeverMakesATextValid) {
  using namespace std::string_literals;
  // The s suffix makes std::string values that carry their length, so the NUL stays inside the
  // text instead of ending it. The four texts place it before trailing junk, at the very end, at
  // the start and inside a string value.
  for (const std::string& text : {R"({"t":"tap"})"s + '\0' + "junk", R"({"t":"tap"})"s + '\0',
                                  "\0"s + "{}", R"({"t":")"s + '\0' + R"("})"}) {
    EXPECT_EQ(json::parse(text), std::nullopt) << text.size();
    EXPECT_EQ(BridgeMessage::decode(text), std::nullopt) << text.size();
  }
}

}  // namespace
}  // namespace browser_bridge
