/*
 * Checks when a hint to connect a browser is shown, and the memory that decision rests on.
 * Sightings, misses and snoozes are recorded per browser folder in ConnectHintMemory;
 * ConnectHintPolicy then reads that memory with the connection state and the current time. The
 * time is passed in everywhere, so the limits can be tested to the second against one fixed
 * moment. Further tests cover the memory's JSON form in both directions, its error texts, and the
 * address of the extension's options page.
 */
#include "browser_bridge/ConnectHint.hpp"

#include <gtest/gtest.h>

#include "wire/Json.hpp"

namespace browser_bridge {
namespace {

constexpr std::string_view kChrome = "Google/Chrome";
constexpr std::string_view kArc = "Arc/User Data";

// 2023-11-14T22:13:20Z.
const Instant kNow = Instant(Seconds(1700000000.0));

Instant at(double secondsFromNow) {
  return kNow + Seconds(secondsFromNow);
}

using Sightings = std::map<std::string, std::optional<std::string>, std::less<>>;

TEST(ConnectHintMemory, RecordSeenMissAndSnooze) {
  ConnectHintMemory memory;
  memory.recordMiss(kChrome);
  EXPECT_TRUE(memory.browsers.empty());

  memory.snooze(kArc, kNow);
  // The fields are last sighting, misses, extension identifier and snooze end. A snooze creates
  // the record by itself, with no sighting, and ends 604800 seconds later.
  EXPECT_EQ(memory.browsers.at(std::string(kArc)),
            (ConnectHintMemory::Browser{std::nullopt, 0, std::nullopt, at(604800)}));
  memory.recordMiss(kArc);  // never seen: no miss counted
  EXPECT_EQ(memory.browsers.at(std::string(kArc)).misses, 0);
  EXPECT_EQ(memory.sightings(kNow), Sightings{});

  memory.recordSeen(kChrome, "X", kNow);
  memory.recordMiss(kChrome);
  // A new sighting moves the time and sets the misses back to 0, but a missing identifier does not
  // erase the known "X".
  memory.recordSeen(kChrome, std::nullopt, at(10));
  EXPECT_EQ(memory.browsers.at(std::string(kChrome)),
            (ConnectHintMemory::Browser{at(10), 0, "X", std::nullopt}));

  // A sighting keeps the snooze; a new snooze replaces the old end.
  memory.recordSeen(kArc, "Y", kNow);
  memory.snooze(kArc, at(100));
  EXPECT_EQ(memory.browsers.at(std::string(kArc)),
            (ConnectHintMemory::Browser{kNow, 0, "Y", at(100 + 604800)}));
}

// The age limit is exclusive: 2591999.5 seconds still counts, 2592000 does not. Age and misses are
// separate limits, so a third miss ends even a sighting made at this moment.
TEST(ConnectHintMemory, SightingsCountForThirtyDaysAndTwoMisses) {
  struct Case {
    double seenBeforeNow;
    int misses;
    bool counts;
  };
  const Case cases[] = {
      {0, 0, true},        {2591999, 0, true}, {2592000, 0, false},
      {2592001, 0, false}, {-86400, 0, true},  // a sighting in the future counts
      {0, 2, true},        {0, 3, false},      {2591999.5, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.seenBeforeNow) + " s, " + std::to_string(c.misses) + " misses");
    ConnectHintMemory memory;
    memory.recordSeen(kChrome, "X", at(-c.seenBeforeNow));
    memory.recordSeen(kArc, std::nullopt, at(-c.seenBeforeNow));
    // Misses must follow the sightings: recorded before, they would be ignored for an unknown
    // browser, and a sighting would reset them anyway.
    for (int i = 0; i < c.misses; ++i) memory.recordMiss(kChrome);
    for (int i = 0; i < c.misses; ++i) memory.recordMiss(kArc);
    const Sightings expected =
        c.counts ? Sightings{{std::string(kChrome), "X"}, {std::string(kArc), std::nullopt}}
                 : Sightings{};
    EXPECT_EQ(memory.sightings(kNow), expected);
    EXPECT_EQ(ConnectHintPolicy::showsAtOnce(kChrome, false, memory, kNow), c.counts);
  }
}

// One rule's answer for Chrome, with `record` as Chrome's memory (or none) at kNow.
struct PolicyCase {
  const char* label;
  std::optional<ConnectHintMemory::Browser> record;
  bool connected;
  bool shows;
};

// Taking the array by reference lets N be deduced, so a table can grow without a count to
// maintain. Both policy functions fit Rule because they take the same four arguments.
template <typename Rule, std::size_t N>
void expectPolicy(Rule rule, const PolicyCase (&cases)[N]) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ConnectHintMemory memory;
    if (c.record) memory.browsers.emplace(std::string(kChrome), *c.record);
    EXPECT_EQ(rule(kChrome, c.connected, memory, kNow), c.shows);
  }
}

TEST(ConnectHintPolicy, ShowsAtOnce) {
  using B = ConnectHintMemory::Browser;
  // This rule needs a valid sighting, no connection and no running snooze. The snooze end is
  // exclusive: one ending exactly at now no longer holds the hint back, one ending a second later
  // does.
  const PolicyCase cases[] = {
      {"seen, not connected", B{kNow, 0, {}, {}}, false, true},
      {"seen, connected", B{kNow, 0, {}, {}}, true, false},
      {"no record", std::nullopt, false, false},
      {"only snoozed, snooze over", B{{}, 0, {}, kNow}, false, false},
      {"snooze ends at now", B{at(-10), 0, {}, kNow}, false, true},
      {"snooze ends a second later", B{at(-10), 0, {}, at(1)}, false, false},
      {"snooze ended a second ago", B{at(-10), 0, {}, at(-1)}, false, true},
      {"seen 30 days ago", B{at(-2592000), 0, {}, {}}, false, false},
      {"third miss", B{kNow, 3, {}, {}}, false, false},
      {"negative misses", B{kNow, -5, {}, {}}, false, true},
  };
  expectPolicy(ConnectHintPolicy::showsAtOnce, cases);
}

TEST(ConnectHintPolicy, ShowsOnSight) {
  using B = ConnectHintMemory::Browser;
  // Here the browser is in sight, so age and misses play no part: a record about 285 years old
  // with 99 misses still shows. A connection or a running snooze is what holds the hint back.
  const PolicyCase cases[] = {
      {"never seen, never snoozed", std::nullopt, false, true},
      {"connected", std::nullopt, true, false},
      {"connected and snooze over", B{{}, 0, {}, at(-1)}, true, false},
      {"record without snooze, many misses", B{at(-9e9), 99, {}, {}}, false, true},
      {"snooze ends at now", B{{}, 0, {}, kNow}, false, true},
      {"snooze ends a second later", B{{}, 0, {}, at(1)}, false, false},
  };
  expectPolicy(ConnectHintPolicy::showsOnSight, cases);
}

TEST(ConnectHintPolicy, Constants) {
  EXPECT_EQ(ConnectHintPolicy::snooze.count(), 604800.0);
  EXPECT_EQ(ConnectHintPolicy::remembered.count(), 2592000.0);
  EXPECT_EQ(ConnectHintPolicy::forgetAfterMisses, 3);
}

TEST(ConnectHintMemory, PersistedFormRoundTrips) {
  ConnectHintMemory memory;
  memory.recordSeen(kChrome, "jnfkhagpcedblmoijpkgfhanclebodmh", Instant(Seconds(1700000000.25)));
  memory.snooze(kChrome, Instant(Seconds(1700000100.0)));
  memory.browsers["Only Misses"].misses = 2;
  memory.recordSeen("Ünïcode \"quoted\"", std::nullopt, Instant(Seconds(978307200.0)));

  const Bytes bytes = memory.encoded();
  // Times are written as seconds since 2001-01-01, which is 978307200 in Unix time: 1700000000.25
  // becomes 721692800.25, and the snooze end 1700604900 becomes 722297700. Absent values are left
  // out, while a time of exactly 0 is written, so the two stay distinct. Keys are in ascending
  // order, which keeps the text predictable.
  EXPECT_EQ(bytes,
            R"({"browsers":{"Google/Chrome":{"extensionID":"jnfkhagpcedblmoijpkgfhanclebodmh",)"
            R"("lastSeen":721692800.25,"misses":0,"snoozedUntil":722297700},)"
            R"("Only Misses":{"misses":2},"Ünïcode \"quoted\"":{"lastSeen":0,"misses":0}}})");

  const auto decoded = ConnectHintMemory::decode(bytes);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, memory);
  EXPECT_EQ(ConnectHintMemory::decode(R"({"browsers":{}})"), ConnectHintMemory{});
}

TEST(ConnectHintMemory, ReadsWhatThePlatformEncoderWrites) {
  // Dates as the Mac's JSON encoder writes them by default: seconds since 2001-01-01 with a
  // fraction, unknown members beside them, null for an absent value.
  const auto decoded = ConnectHintMemory::decode(
      R"({"browsers":{"Arc/User Data":{"lastSeen":721692800.5,"misses":1.0,"extensionID":null,)"
      R"("snoozedUntil":-1,"future":[1]}},"version":2})");
  ASSERT_TRUE(decoded) << decoded.error();
  ConnectHintMemory expected;
  // 1.0 is accepted as the integer 1, null reads as absent, and -1 lies one second before the 2001
  // epoch, giving 978307199.
  expected.browsers["Arc/User Data"] = {Instant(Seconds(1700000000.5)), 1, std::nullopt,
                                        Instant(Seconds(978307199.0))};
  EXPECT_EQ(*decoded, expected);
}

TEST(ConnectHintMemory, DecodeFailuresSayWhy) {
  // Only misses is required in a record, and null does not satisfy it. Its value must be whole and
  // in range: 1e300 and 18446744073709551615, which is 2 to the power 64 minus 1, are refused
  // rather than cut down. The message gives the path to the member.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "not JSON"},
      {"{\"browsers\":", "not JSON"},
      {"[]", "the memory is not an object"},
      {"{}", "browsers is missing"},
      {R"({"browsers":null})", "browsers is not an object"},
      {R"({"browsers":[]})", "browsers is not an object"},
      {R"({"browsers":{"A":{}}})", R"(browsers."A".misses is missing)"},
      {R"({"browsers":{"A":{"lastSeen":1}}})", R"(browsers."A".misses is missing)"},
      {R"({"browsers":{"A":{"misses":null}}})", R"(browsers."A".misses is not an integer)"},
      {R"({"browsers":{"A":{"misses":"1"}}})", R"(browsers."A".misses is not an integer)"},
      {R"({"browsers":{"A":{"misses":true}}})", R"(browsers."A".misses is not an integer)"},
      {R"({"browsers":{"A":{"misses":1.5}}})", R"(browsers."A".misses is not an integer)"},
      {R"({"browsers":{"A":{"misses":1e300}}})", R"(browsers."A".misses is not an integer)"},
      {R"({"browsers":{"A":{"misses":18446744073709551615}}})",
       R"(browsers."A".misses is not an integer)"},
      {R"({"browsers":{"A":{"misses":0,"lastSeen":"2023"}}})",
       R"(browsers."A".lastSeen is not a number)"},
      {R"({"browsers":{"A":{"misses":0,"snoozedUntil":false}}})",
       R"(browsers."A".snoozedUntil is not a number)"},
      {R"({"browsers":{"A":{"misses":0,"extensionID":5}}})",
       R"(browsers."A".extensionID is not a text)"},
      {R"({"browsers":{"A":7}})", R"(browsers."A" is not an object)"},
  };
  for (const auto& [bytes, message] : cases) {
    SCOPED_TRACE(bytes);
    const auto decoded = ConnectHintMemory::decode(bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), message);
  }
}

// A stored memory is outside input too: whatever its depth or bytes, decoding answers.
TEST(ConnectHintMemory, AnyNestingOrNulByteGetsAnAnswer) {
  const auto withMember = [](std::size_t depth) {
    return R"({"browsers":{"A":{"misses":0,"x":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}}}";
  };
  EXPECT_TRUE(ConnectHintMemory::decode(withMember(500)));  // unknown members are ignored
  // Far too deep input must come back as an ordinary error; a parser recursing without a limit
  // could exhaust the stack here.
  EXPECT_EQ(ConnectHintMemory::decode(withMember(300'000)).error(), "not JSON");
  EXPECT_EQ(ConnectHintMemory::decode(std::string(300'000, '{')).error(), "not JSON");
  // The length 20 covers the 15 bytes of valid JSON, the 0x00 and "junk", so decoding must not
  // stop at the 0x00 and accept what precedes it.
  EXPECT_EQ(ConnectHintMemory::decode(std::string("{\"browsers\":{}}\0junk", 20)).error(),
            "not JSON");
}

TEST(ExtensionOptions, ConnectUrl) {
  const auto url = ExtensionOptions::connectURL("jnfkhagpcedblmoijpkgfhanclebodmh");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->absoluteString,
            "chrome-extension://jnfkhagpcedblmoijpkgfhanclebodmh/src/options/"
            "options.html#velto-for-mac");
  EXPECT_EQ(url->host, "jnfkhagpcedblmoijpkgfhanclebodmh");
  EXPECT_EQ(url->fragment, "velto-for-mac");
  // An identifier that would not form a valid address gives nothing instead of being escaped;
  // "%zz" fails because a percent sign needs two hexadecimal digits after it.
  for (const std::string_view rejected : {"has space", "quote\"", "<x>", "a{b}", "%zz"}) {
    EXPECT_FALSE(ExtensionOptions::connectURL(rejected)) << rejected;
  }
}

}  // namespace
}  // namespace browser_bridge
