#include "wire/DirectDecode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/MessageKinds.hpp"

namespace browser_bridge {

namespace {

// The path decodeDirectly took for `bytes`.
DecodePath pathFor(std::string_view bytes) {
  DecodePath path{};
  decodeDirectly(bytes, &path);
  return path;
}

TEST(DecodeDirectly, AnswersForTheEverydayMessagesAsTheGeneralDecoderDoes) {
  struct Case {
    const char* input;
    std::optional<BridgeMessage> expected;
  };
  const Case cases[] = {
      {R"({"t":"tap","at":1700000000123,"r":"none"})",
       Tap{instantFromMilliseconds(1700000000123.0), TapResult::noText}},
      {R"( { "r" : "mine" , "at" : 1700000000125 , "t" : "tap" } )",
       Tap{instantFromMilliseconds(1700000000125.0), TapResult::mine}},
      {"{\"t\":\"tap\",\r\n\t\"at\":-0,\"r\":\"paused\"}",
       Tap{instantFromMilliseconds(0), TapResult::paused}},
      {R"({"t":"tap","at":1,"r":"noText"})", Unknown{"tap"}},
      {R"({"t":"tap","at":"1","r":"none"})", Unknown{"tap"}},
      {R"({"t":"tap","at":true,"r":"none"})", Unknown{"tap"}},
      {R"({"t":"tap","r":"none"})", Unknown{"tap"}},
      {R"({"t":"translated","id":4,"ok":1})", Translated{4, true, std::nullopt}},
      {R"({"t":"translated","id":4,"ok":false,"mode":"full","x":[]})",
       Translated{4, false, "full"}},
      {R"({"t":"translated","id":4,"ok":false,"mode":"full","x":null})",
       Translated{4, false, "full"}},
      {R"({"t":"translated","id":-4,"ok":0})", Translated{-4, false, std::nullopt}},
      {R"({"t":"translated","id":4,"ok":2})", Unknown{"translated"}},
      {R"({"t":"translated","id":4,"ok":"true"})", Unknown{"translated"}},
      {R"({"t":"translated","id":4,"ok":true,"mode":7})", Translated{4, true, std::nullopt}},
      {R"({"t":"hello"})", Hello{}},
      {R"({"t":"hello","v":"2","key":null,"browser":"com.google.Chrome","origin":"chrome-extension://abc/"})",
       Hello{std::nullopt, std::nullopt, std::nullopt, "com.google.Chrome",
             "chrome-extension://abc/"}},
      {R"({"t":"hello","v":1,"ext":"1.2","key":"Alt"})", Hello{1, "1.2", "Alt"}},
      {R"({"t":"hello","origin":{"a":[1,{"b":null}]},"browser":[]})", Hello{}},
      {R"({"t":"app","running":true})", AppStatus{true, std::nullopt}},
      {R"({"t":"app","running":0,"version":"2","v":[]})", AppStatus{false, "2"}},
      {R"({"t":"app"})", Unknown{"app"}},
      {R"({"t":"translatePage","id":1,"x":15,"y":-2})", TranslatePage{1, 15, -2}},
      {R"({"t":"translatePage","id":1,"x":10})", Unknown{"translatePage"}},
      {R"({"t":"bye","x":[1,2,3]})", Unknown{"bye"}},
      {R"({"t":"Hello"})", Unknown{"Hello"}},
  };
  for (const auto& c : cases) {
    DecodePath path{};
    const auto direct = decodeDirectly(c.input, &path);
    EXPECT_EQ(path, DecodePath::direct) << c.input;
    EXPECT_EQ(direct, c.expected) << c.input;
    EXPECT_EQ(direct, BridgeMessage::decode(c.input)) << c.input;
  }
}

// The direct path reads every kind the code knows, in the form its own encoder writes; a kind
// added to the message variant is read there too, with no list to update.
TEST(DecodeDirectly, ReadsEveryKindInItsEverydayForm) {
  testing::forEachMessageKind([]<typename Record>(std::size_t, const Record& record) {
    const auto bytes = BridgeMessage(record).encoded();
    DecodePath path{};
    EXPECT_EQ(decodeDirectly(bytes, &path), BridgeMessage::decode(bytes)) << bytes;
    EXPECT_EQ(path, DecodePath::direct) << bytes;
  });
}

TEST(DecodeDirectly, LeavesWhatItCannotSeeThroughToTheGeneralDecoder) {
  const char* const cases[] = {
      R"({"t":"tap","at":1,"at":2,"r":"none"})",          // a repeated member
      R"({"t":"tap","t":"hello"})",                       // a repeated kind
      R"({"t":"t\u0061p","at":1,"r":"none"})",            // an escape
      R"({"t":"hello","browser":"caf\u00e9"})",           // an escape
      "{\"t\":\"hello\",\"browser\":\"caf\xC3\xA9\"}",    // non-ASCII
      "{\"t\":\"hello\",\"browser\":\"a\x01\"}",          // a control character
      R"({"t":"tap","at":1e3,"r":"none"})",               // an exponent
      R"({"t":"tap","at":1e400,"r":"none"})",             // one a double cannot hold
      R"({"t":"tap","x":1,"x":2,"at":1,"r":"none"})",     // any name twice
      R"({"t":"tap","at":1700000000123.25,"r":"none"})",  // a fraction
      R"({"t":"translated","id":4.0,"ok":true})",
      R"({"t":"tap","at":1234567890123456789,"r":"none"})",  // long integers
      R"({"t":"tap","at":01,"r":"none"})",                   // not JSON at all
      R"({"t":"tap","at":1.,"r":"none"})",
      R"({"t":"tap","at":-,"r":"none"})",
      R"({"t":"tap","at":1,"r":"none",})",
      R"({"t":"tap","at":1,"r":"none"} x)",
      R"({"t":"tap","at":1,"r":"none"}{})",
      R"({"t":"tap","at":tru,"r":"none"})",
      R"({"t":"hello","origin":{"a":1,}})",  // not JSON inside
      R"({"t":"hello","origin":[1 2]})",
      R"({"t":"hello","origin":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]})",
      R"([{"t":"hello"}])",  // no object
      R"("hello")",
      "\xEF\xBB\xBF{\"t\":\"hello\"}",  // a byte order mark
      "",
      "{\"t\":\"hello\"\x00}",
  };
  for (const std::string_view input : cases) {
    DecodePath path{};
    EXPECT_EQ(decodeDirectly(input, &path), BridgeMessage::decode(input)) << input;
    EXPECT_EQ(path, DecodePath::general) << input;
  }
  // The last one with its NUL byte.
  const std::string_view nul("{\"t\":\"hello\"}\0", 14);
  EXPECT_EQ(pathFor(nul), DecodePath::general);
  EXPECT_FALSE(decodeDirectly(nul));
  // Objects with no text "t" are answered directly: no message.
  for (const std::string_view input : {R"({})", R"({"t":5})", R"({"x":{"t":"hello"}})"}) {
    DecodePath path{};
    EXPECT_FALSE(decodeDirectly(input, &path)) << input;
    EXPECT_EQ(path, DecodePath::direct) << input;
  }
}

// Random texts built from the pieces of messages, close to the edges of the subset, agree with
// the general decoder wherever the direct reading answers.
TEST(DecodeDirectly, AgreesWithTheGeneralDecoderOnRandomTexts) {
  // The members the kinds write (from the message variant), the optional ones and near misses.
  std::vector<std::string> keys = {"mode", "ext", "browser", "origin", "version", "T", "t "};
  testing::forEachMessageKind([&keys](std::size_t, const auto& record) {
    const auto object = BridgeMessage(record).jsonObject();
    for (const auto& [name, value] : object.items()) {
      if (std::ranges::find(keys, name) == keys.end()) keys.push_back(name);
    }
  });
  const std::vector<std::string> values = {R"("tap")",
                                           R"("translated")",
                                           R"("hello")",
                                           R"("none")",
                                           R"("mine")",
                                           R"("paused")",
                                           R"("")",
                                           R"("Alt")",
                                           "0",
                                           "-0",
                                           "1",
                                           "-1",
                                           "1.0",
                                           "0.5",
                                           "4.0",
                                           "2",
                                           "123456789012345678",
                                           "999999999999999999",
                                           "-999999999999999999",
                                           "1700000000123",
                                           "1700000000123.5",
                                           "0.1000000000000000055511151231257827",
                                           "9007199254740993",
                                           "9007199254740993.0",
                                           "true",
                                           "false",
                                           "null",
                                           "[]",
                                           "{}",
                                           R"("a\"b")",
                                           "[1,[2,{}]]",
                                           R"({"t":"hello"})",
                                           "[1,]",
                                           R"({"a" 1})",
                                           "1e2",
                                           "01",
                                           "-",
                                           ".5",
                                           "1.",
                                           R"("é")",
                                           "1e400",
                                           "-1e400",
                                           "1e-400",
                                           "[1e400]"};
  // Every kind the code knows, from the message variant, and two that are none.
  std::vector<std::string> kinds = {R"("bye")", "1"};
  testing::forEachMessageKind([&kinds](std::size_t index, const auto&) {
    if (const auto name = testing::kindName(index); !name.empty()) {
      kinds.push_back("\"" + std::string(name) + "\"");
    }
  });
  const std::vector<std::string> spaces = {"", " ", "\t", "\r\n", "  "};
  std::mt19937 random(12345);
  const auto pick = [&random](const std::vector<std::string>& from) -> const std::string& {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
  };
  int direct = 0;
  for (int round = 0; round < 20'000; ++round) {
    std::string text = pick(spaces) + "{";
    const int members = std::uniform_int_distribution<int>(0, 5)(random);
    // Most texts name one of the kinds read directly, somewhere among their members.
    const int kindAt = std::uniform_int_distribution<int>(0, members + 1)(random);
    for (int i = 0; i < members; ++i) {
      if (i > 0) text += pick(spaces) + ",";
      const std::string& name = i == kindAt ? std::string("t") : pick(keys);
      const std::string& value = i == kindAt ? pick(kinds) : pick(values);
      text += pick(spaces) + "\"" + name + "\"" + pick(spaces) + ":" + pick(spaces) + value;
    }
    text += pick(spaces) + "}" + pick(spaces);
    DecodePath path{};
    const auto message = decodeDirectly(text, &path);
    direct += path == DecodePath::direct;
    EXPECT_EQ(message, BridgeMessage::decode(text)) << text;
  }
  // The generator reaches the subset often enough for the comparison to mean something.
  EXPECT_GT(direct, 1'000);
}

}  // namespace
}  // namespace browser_bridge
