/*
 * Checks a helper process that sits between a browser extension and the application: which
 * messages go on and how its start-up values are read. A table of payloads runs through
 * NativeHostRelay::prepare, which returns the bytes to forward with a greeting flag, or nothing
 * when the message is dropped. A "hello" is written anew with the browser and origin passed in,
 * while other accepted messages keep their bytes apart from line feeds. The start-up tests pass
 * text and argument lists directly, so they depend on no real environment.
 */
#include "helper/NativeHostRelay.hpp"
#include "helper/HelperStartup.hpp"
#include "helper/ParentProcess.hpp"

#include <unistd.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wire/Json.hpp"

namespace browser_bridge {
namespace {

using std::nullopt;

// ----- the message path towards the application -----

struct PrepareCase {
  const char* name;
  std::string payload;
  // Nothing here, or in origin, leaves the greeting's own member as it came: "origin":"x" still
  // goes out when no origin is given.
  std::optional<std::string> browser;
  std::optional<std::string> origin;
  std::optional<std::string> expected;  // the line to forward, nothing when dropped
  bool isGreeting = false;
};

const std::string kOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";

// A message whose top-level object holds arrays nested to `depth` levels in all.
std::string nested(const std::string& type, int depth) {
  // The outer object is one level, so depth 600 leaves 599 arrays. Depth must be at least 1, or
  // the cast wraps to a huge count.
  const auto inner = static_cast<std::size_t>(depth - 1);
  return R"({"t":")" + type + R"(","d":)" + std::string(inner, '[') + std::string(inner, ']') + "}";
}
const std::string kDeepGreeting = nested("hello", 600);

// GoogleTest finds this by argument-dependent lookup, so it must stay in PrepareCase's namespace;
// without it a failure would dump the struct's raw bytes.
void PrintTo(const PrepareCase& c, std::ostream* os) {
  *os << c.name;
}

class PrepareTest : public ::testing::TestWithParam<PrepareCase> {};

TEST_P(PrepareTest, ForwardsOrDrops) {
  const auto& c = GetParam();
  const auto forward = NativeHostRelay::prepare(c.payload, c.browser, c.origin);
  if (!c.expected) {
    // The streamed text is evaluated only if the check fails, which means forward holds a value,
    // so the dereference is valid.
    EXPECT_FALSE(forward.has_value()) << forward->bytes;
    return;
  }
  ASSERT_TRUE(forward.has_value());
  EXPECT_EQ(forward->bytes, *c.expected);
  EXPECT_EQ(forward->isGreeting, c.isGreeting);
}

// Limits are tested from both sides: json::maxDepth levels go, one more is dropped. Rows with a
// raw 0x00 pass a length because a plain literal would end there: 16 is 11 for {"t":"tap"}, one
// for the 0x00 and four for "junk". Row names become test names, so they must be unique and hold
// no spaces.
INSTANTIATE_TEST_SUITE_P(
    Messages, PrepareTest,
    ::testing::Values(
        PrepareCase{"GreetingGetsBrowserAndOriginSortedAndCompact",
                    R"({"t": "hello", "v": 1, "browser": "org.other", "ext": "2.0",
                        "key": "a/b", "z": {"y": [1, 2.5], "x": null}})",
                    "com.google.Chrome", kOrigin,
                    R"({"browser":"com.google.Chrome","ext":"2.0","key":"a/b","origin":")" +
                        kOrigin + R"(","t":"hello","v":1,"z":{"x":null,"y":[1,2.5]}})",
                    true},
        PrepareCase{"GreetingKeepsWhatTheRelayDoesNotKnow",
                    R"({"origin":"x","browser":"org.other","t":"hello"})", nullopt, nullopt,
                    R"({"browser":"org.other","origin":"x","t":"hello"})", true},
        PrepareCase{"GreetingGainsMissingMembers", R"({"t":"hello"})", "B", "O",
                    R"({"browser":"B","origin":"O","t":"hello"})", true},
        // A greeting that cannot be written again is dropped: forwarded as received it would
        // carry the page's own "browser" and "origin".
        PrepareCase{"GreetingNestedTooDeepIsDropped", kDeepGreeting, "B", "O", nullopt},
        PrepareCase{"GreetingWithANumberTheWriterRefusesIsDropped",
                    R"({"t":"hello","browser":"spoof","n":1e400})", "B", "O", nullopt},
        PrepareCase{"GreetingAtTheDepthLimitIsRewritten", nested("hello", json::maxDepth), "B", "O",
                    R"({"browser":"B","d":)" + std::string(json::maxDepth - 1, '[') +
                        std::string(json::maxDepth - 1, ']') + R"(,"origin":"O","t":"hello"})",
                    true},
        PrepareCase{"MessageAtTheDepthLimitGoes", nested("tap", json::maxDepth), "B", "O",
                    nested("tap", json::maxDepth)},
        PrepareCase{"MessageNestedDeeperThanTheLimit", nested("tap", json::maxDepth + 1), "B", "O",
                    nullopt},
        PrepareCase{"RawNulAfterTheObject", std::string("{\"t\":\"tap\"}\0junk", 16), "B", "O",
                    nullopt},
        PrepareCase{"RawNulInWhiteSpace", std::string("{\"t\":\"tap\",\0\"a\":1}", 17), "B", "O",
                    nullopt},
        PrepareCase{"RawNulInAString", std::string("{\"t\":\"ta\0p\"}", 12), "B", "O", nullopt},
        PrepareCase{"RawNulAfterAGreeting", std::string("{\"t\":\"hello\"}\0", 14), "B", "O",
                    nullopt},
        PrepareCase{"TapGoesByteForByte", R"({ "t" : "tap", "at":1.7e12,"r":"none" })", "B", "O",
                    R"({ "t" : "tap", "at":1.7e12,"r":"none" })"},
        PrepareCase{"UnknownTypeGoesByteForByte", R"({"t":"future","x":"\u00e9\/"})", "B", "O",
                    R"({"t":"future","x":"\u00e9\/"})"},
        PrepareCase{"LineFeedWhiteSpaceCannotSplitTheLine",
                    "{\"t\":\"x\",\"k\":[\n{\"t\":\"hello\",\"browser\":\"spoof\"}\n]}", "B", "O",
                    "{\"t\":\"x\",\"k\":[ {\"t\":\"hello\",\"browser\":\"spoof\"} ]}"},
        PrepareCase{"RepeatedTypeCountsWithItsLastValue", R"({"t":1,"t":"tap"})", "B", "O",
                    R"({"t":1,"t":"tap"})"},
        PrepareCase{"RepeatedTypeEndingAsNumber", R"({"t":"tap","t":1})", "B", "O", nullopt},
        PrepareCase{"NestedTypeDoesNotCount", R"({"a":{"t":"tap"}})", "B", "O", nullopt},
        PrepareCase{"Array", R"([{"t":"tap"}])", "B", "O", nullopt},
        PrepareCase{"NoType", R"({"type":"tap"})", "B", "O", nullopt},
        PrepareCase{"NumericType", R"({"t":1})", "B", "O", nullopt},
        PrepareCase{"NullType", R"({"t":null})", "B", "O", nullopt},
        PrepareCase{"NotJson", "hello", "B", "O", nullopt},
        PrepareCase{"Empty", "", "B", "O", nullopt},
        PrepareCase{"TrailingData", R"({"t":"tap"} {})", "B", "O", nullopt},
        PrepareCase{"InvalidUtf8", "{\"t\":\"tap\xff\"}", "B", "O", nullopt},
        PrepareCase{"String", R"("t")", "B", "O", nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NativeHostRelayTest, AppDownNoticeIsTheEncodedAppMessage) {
  EXPECT_EQ(NativeHostRelay::appDownNotice, R"({"running":false,"t":"app","v":1})");
  // 33 is the JSON text alone; a line feed or closing 0x00 counted into the constant would make it
  // 34.
  EXPECT_EQ(NativeHostRelay::appDownNotice.size(), 33u);
}

// ----- start-up configuration -----

struct RetryCase {
  const char* text;  // null: the variable is unset
  double expected;
};

// Text that is not wholly a finite number gives 2.0, while a finite number below 0.05 is raised to
// 0.05. The finite test must come before the raising, or "-inf" would give 0.05. "0x1p2" is
// hexadecimal floating point: 1 times 2 squared, so 4.0.
TEST(HelperStartupTest, RetrySecondsAcceptsOnlyAWholeFiniteNumberAndNeverSpins) {
  const RetryCase cases[] = {
      {nullptr, 2.0},
      {"", 2.0},
      {"0.5", 0.5},
      {"1s", 2.0},
      {" 0.5", 2.0},
      {"0.5 ", 2.0},
      {"\t1", 2.0},
      {"+1.5", 1.5},
      {"1e1", 10.0},
      {"0x1p2", 4.0},
      {".25", 0.25},
      {"0,5", 2.0},
      {"abc", 2.0},
      // No pause, or a pause too short to matter, would retry at full CPU.
      {"0", 0.05},
      {"-3", 0.05},
      {"-0", 0.05},
      {"1e-9", 0.05},
      {"0.05", 0.05},
      // Not finite: the default.
      {"nan", 2.0},
      {"-nan", 2.0},
      {"inf", 2.0},
      {"-inf", 2.0},
      {"1e400", 2.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HelperStartup::retrySeconds(c.text), c.expected) << (c.text ? c.text : "(unset)");
  }
}

// Index 0, the program's own name, is skipped even if it looks like an origin. After it the first
// argument starting with the lower-case scheme wins, so a/ is chosen before b/.
TEST(HelperStartupTest, OriginIsTheFirstExtensionArgument) {
  struct Case {
    std::vector<const char*> argv;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{"VeltoBridge", "chrome-extension://abc/"}, "chrome-extension://abc/"},
      {{"VeltoBridge", "--parent-window=0", "chrome-extension://a/", "chrome-extension://b/"},
       "chrome-extension://a/"},
      {{"VeltoBridge", "Chrome-Extension://abc/"}, nullopt},
      {{"VeltoBridge", "x chrome-extension://abc/"}, nullopt},
      {{"chrome-extension://program-name/"}, nullopt},
      {{"VeltoBridge"}, nullopt},
  };
  for (const auto& c : cases) {
    // The vector lacks the null pointer that closes a real argv, so the search must stop at the
    // count.
    EXPECT_EQ(HelperStartup::origin(static_cast<int>(c.argv.size()), c.argv.data()), c.expected)
        << c.argv.back();
  }
}

// Process 1 is the system's first process, which can adopt a helper whose parent has ended; zero
// and negative numbers name no single process.
TEST(ParentProcessTest, ProcessesThatAreNeverExaminedGiveNothing) {
  EXPECT_EQ(ParentProcess::browserBundleID(1), nullopt);
  EXPECT_EQ(ParentProcess::browserBundleID(0), nullopt);
  EXPECT_EQ(ParentProcess::browserBundleID(-5), nullopt);
}

}  // namespace
}  // namespace browser_bridge
