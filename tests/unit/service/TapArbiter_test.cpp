#include "browser_bridge/TapArbiter.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace browser_bridge {
namespace {

constexpr double A = 1000.0;

Instant at(double seconds) {
  return Instant(Seconds(seconds));
}
TapReport report(double seconds, TapResult result = TapResult::mine) {
  return TapReport(at(seconds), result);
}
// Reduces the kept reports to their instants in stored order. Comparing doubles for equality works
// because expected values are computed by the same expressions that were handed to report().
std::vector<double> instants(const TapArbiter& arbiter) {
  std::vector<double> out;
  for (const auto& kept : arbiter.reports()) out.push_back(kept.at.time_since_epoch().count());
  return out;
}

struct TakeCase {
  std::string name;
  std::vector<TapReport> recorded;  // recorded in this order with now = A
  double tapAt;
  std::optional<TapReport> expected;
  std::vector<double> left;  // instants still kept afterwards, in order
};

// Found by GoogleTest through argument-dependent lookup; without it a failing case would be
// printed as raw bytes instead of its name.
void PrintTo(const TakeCase& c, std::ostream* os) {
  *os << c.name;
}

class TakeTest : public ::testing::TestWithParam<TakeCase> {};

// A report at instant 0 is 1000 s old when recorded at A, yet it is still there for the take:
// recording prunes before it appends, and nothing is recorded after it.
TEST_P(TakeTest, ChoosesAndRemoves) {
  const auto& c = GetParam();
  TapArbiter arbiter;
  for (const auto& r : c.recorded) arbiter.record(r, at(A));
  EXPECT_EQ(arbiter.take(at(c.tapAt)), c.expected);
  // The chosen report goes, and so does whatever is not later than it, inside the window or not.
  // With A + 1, A - 2, A + 0.1 and A + 0.5 recorded, A + 0.1 is nearest; A - 2 goes with it though
  // it could never match, and the two later ones keep their recorded order.
  EXPECT_EQ(instants(arbiter), c.left);
}

// The case names become part of the test names, so they must be unique and free of spaces. In the
// two tie cases the same pair is recorded in opposite orders: the first recorded wins both times,
// but only the earlier instant, when chosen, leaves the other report behind.
INSTANTIATE_TEST_SUITE_P(
    Cases, TakeTest,
    ::testing::Values(
        TakeCase{"Empty", {}, A, std::nullopt, {}},
        // Instants chosen so that the distance is exactly the double 0.3.
        TakeCase{"DistanceExactlyWindowMatches", {report(0.3)}, 0.0, report(0.3), {}},
        TakeCase{"DistanceExactlyWindowBeforeMatches", {report(0.0)}, 0.3, report(0.0), {}},
        TakeCase{"JustOutsideAfterLeavesAll",
                 {report(A + 0.31), report(A + 2)},
                 A,
                 std::nullopt,
                 {A + 0.31, A + 2}},
        TakeCase{"JustOutsideBeforeLeavesAll", {report(A - 0.31)}, A, std::nullopt, {A - 0.31}},
        TakeCase{"TieGoesToFirstRecordedLater",
                 {report(A + 0.125, TapResult::paused), report(A - 0.125, TapResult::noText)},
                 A,
                 report(A + 0.125, TapResult::paused),
                 {}},
        TakeCase{"TieGoesToFirstRecordedEarlier",
                 {report(A - 0.125, TapResult::noText), report(A + 0.125, TapResult::paused)},
                 A,
                 report(A - 0.125, TapResult::noText),
                 {A + 0.125}},
        TakeCase{"CloserWins",
                 {report(A - 0.2), report(A + 0.05, TapResult::noText)},
                 A,
                 report(A + 0.05, TapResult::noText),
                 {}},
        TakeCase{"OlderNonCandidateRemovedLaterKept",
                 {report(A + 1), report(A - 2), report(A + 0.1), report(A + 0.5)},
                 A,
                 report(A + 0.1),
                 {A + 1, A + 0.5}},
        TakeCase{"SameInstantTwinRemoved",
                 {report(A, TapResult::paused), report(A, TapResult::mine)},
                 A,
                 report(A, TapResult::paused),
                 {}}),
    [](const auto& info) { return info.param.name; });

// A report answers one tap at most, so asking again for the same instant must come back empty.
TEST(TapArbiterTest, SecondTakeFindsNothing) {
  TapArbiter arbiter;
  arbiter.record(report(A), at(A));
  EXPECT_TRUE(arbiter.take(at(A)));
  EXPECT_FALSE(arbiter.take(at(A)));
}

TEST(TapArbiterTest, RecordPrunesByAgeOnlyBeforeAppending) {
  TapArbiter arbiter;
  const double now = A;
  // Recorded as of six seconds before now, none of the three has aged yet, so the next record is
  // the first that can drop one.
  for (double kept : {now - 5.5, now - 5.0, now + 1.0}) arbiter.record(report(kept), at(now - 6));
  arbiter.record(report(now - 10), at(now));
  // 5.5 s old goes; exactly 5 s old and future stay; the new one is appended whatever its age.
  EXPECT_EQ(instants(arbiter), (std::vector<double>{now - 5.0, now + 1.0, now - 10}));
  // Being appended whatever its age protects a report only until the next record: the one at now -
  // 10 goes here.
  arbiter.record(report(now + 0.2), at(now));
  EXPECT_EQ(instants(arbiter), (std::vector<double>{now - 5.0, now + 1.0, now + 0.2}));
}

TEST(TapArbiterTest, PruningStillHappensAfterTakesAndMinorityOfOldReports) {
  // The arbiter skips its scan while nothing can have expired; reports taken or kept in any
  // order must not hide an expired one.
  TapArbiter arbiter;
  arbiter.record(report(A + 3), at(A));
  arbiter.record(report(A), at(A));
  ASSERT_TRUE(arbiter.take(at(A)));  // removes A only; A + 3 stays
  // The limit is now A + 3, and the report there is exactly 5 s old, so it stays. One second later
  // it is 6 s old and must go, although a take has removed the oldest report in between.
  arbiter.record(report(A + 8), at(A + 8));
  EXPECT_EQ(instants(arbiter), (std::vector<double>{A + 3, A + 8}));
  arbiter.record(report(A + 9), at(A + 9));
  EXPECT_EQ(instants(arbiter), (std::vector<double>{A + 8, A + 9}));
}

TEST(TapArbiterTest, FloodKeepsOnlyTheNewestReports) {
  TapArbiter arbiter;
  for (std::size_t i = 0; i < TapArbiter::maxReports + 10; ++i) {
    arbiter.record(report(A + static_cast<double>(i) * 1e-4), at(A));
  }
  ASSERT_EQ(arbiter.reports().size(), TapArbiter::maxReports);
  // Ten more than the bound were recorded, so indexes 0 to 9 are gone and index 10 leads.
  EXPECT_EQ(arbiter.reports().front().at, at(A + 10 * 1e-4));
}

// Reports of two browsers side by side: a verdict that names the frontmost application weighs
// only that browser's reports and leaves the other's alone.
const TapSource chrome{"com.google.Chrome", false};
const TapSource brave{"com.brave.Browser", false};

// A named browser speaks for its own ID in any letter case and for IDs that continue it with
// ".app.", but not for other suffixes such as ".beta". The flag for any covers known browsers
// only, so an ID like org.example.Own still needs a source that names it. A default source speaks
// for nobody, not even for an empty ID.
TEST(TapSourceTest, SpeaksForAsAwaitsTapMatches) {
  struct Row {
    TapSource source;
    std::string_view bundleID;
    bool speaks;
  };
  for (const auto& row : {
           Row{chrome, "com.google.Chrome", true},
           Row{chrome, "COM.GOOGLE.CHROME", true},
           Row{chrome, "com.google.Chrome.app.xyz", true},  // a web app of that browser
           Row{chrome, "com.google.Chrome.beta", false},
           Row{chrome, "com.brave.Browser", false},
           Row{TapSource{"org.example.Own", false}, "ORG.EXAMPLE.OWN", true},
           Row{TapSource{std::nullopt, true}, "com.brave.Browser", true},
           Row{TapSource{std::nullopt, true}, "org.example.Own", false},
           Row{TapSource{}, "com.google.Chrome", false},  // nobody: an ungreeted connection
           Row{TapSource{}, "", false},
       }) {
    EXPECT_EQ(row.source.speaksFor(row.bundleID), row.speaks)
        << row.source.browser.value_or("(none)") << " any=" << row.source.speaksForAny << " for "
        << row.bundleID;
  }
}

TEST(TapArbiterTest, FrontmostTakeWeighsOnlyThatBrowsersReports) {
  TapArbiter arbiter;
  arbiter.record(report(A - 1), at(A), chrome);
  arbiter.record(report(A - 1), at(A), brave);
  arbiter.record(report(A + 0.01, TapResult::noText), at(A), chrome);
  arbiter.record(report(A + 0.002, TapResult::mine), at(A), brave);  // closer, other browser
  arbiter.record(report(A - 0.001, TapResult::paused), at(A), TapSource{});

  // An explicit nullopt means that no application is known and matches nothing; leaving the
  // argument out weighs all reports. A take that finds nothing must also remove nothing, hence the
  // count of five.
  EXPECT_EQ(arbiter.take(at(A), std::nullopt), std::nullopt);
  EXPECT_EQ(arbiter.take(at(A), "com.vivaldi.Vivaldi"), std::nullopt);
  EXPECT_EQ(arbiter.reports().size(), 5u);

  // Chrome's own report, and Chrome's older one with it; Brave's and nobody's stay.
  EXPECT_EQ(arbiter.take(at(A), "COM.GOOGLE.CHROME"), report(A + 0.01, TapResult::noText));
  // Chrome's A - 1 went as older than the chosen A + 0.01, while Brave's report at the same A - 1
  // stayed, as it was never weighed.
  EXPECT_EQ(instants(arbiter), (std::vector<double>{A - 1, A + 0.002, A - 0.001}));
  EXPECT_EQ(arbiter.sources(), (std::deque<TapSource>{brave, brave, TapSource{}}));
  EXPECT_EQ(arbiter.take(at(A), "com.google.Chrome"), std::nullopt);

  // The form without an application weighs every report and clears every older one.
  EXPECT_EQ(arbiter.take(at(A)), report(A - 0.001, TapResult::paused));
  // Nobody's report is 0.001 away and Brave's 0.002, so the former wins and takes Brave's A - 1
  // with it.
  EXPECT_EQ(instants(arbiter), (std::vector<double>{A + 0.002}));
  EXPECT_EQ(arbiter.take(at(A), "com.brave.Browser"), report(A + 0.002, TapResult::mine));
  EXPECT_TRUE(arbiter.reports().empty());
  EXPECT_TRUE(arbiter.sources().empty());
}

TEST(TapArbiterTest, OneBrowsersFloodPushesOutOnlyItsOwnReports) {
  TapArbiter arbiter;
  arbiter.record(report(A, TapResult::noText), at(A), chrome);
  // A day ahead: never expires, never matches.
  for (std::size_t i = 0; i < TapArbiter::maxReports + 10; ++i) {
    arbiter.record(report(A + 86400 + static_cast<double>(i)), at(A), brave);
  }
  // The bound counts per source: Brave is held to maxReports, and Chrome's single report comes on
  // top.
  ASSERT_EQ(arbiter.reports().size(), TapArbiter::maxReports + 1);
  EXPECT_EQ(arbiter.reports().front(), report(A, TapResult::noText));
  EXPECT_EQ(arbiter.reports()[1].at, at(A + 86400 + 10));  // Brave's first ten went
  EXPECT_EQ(arbiter.take(at(A), "com.google.Chrome"), report(A, TapResult::noText));

  // Beyond the bound in all, the report recorded first goes, whoever sent it.
  TapArbiter crowded;
  crowded.record(report(A), at(A), chrome);
  // Fills the list to one report over the total, with no source above its own bound. This needs
  // maxReportsInAll to be a multiple of maxReports; otherwise the total would not be passed and
  // Chrome's report would stay.
  for (std::size_t n = 0; n < TapArbiter::maxReportsInAll / TapArbiter::maxReports; ++n) {
    const TapSource source{"org.example.App" + std::to_string(n), false};
    for (std::size_t i = 0; i < TapArbiter::maxReports; ++i) {
      crowded.record(report(A + 86400), at(A), source);
    }
  }
  EXPECT_EQ(crowded.reports().size(), TapArbiter::maxReportsInAll);
  EXPECT_EQ(crowded.sources().front(), TapSource({"org.example.App0", false}));
  EXPECT_EQ(crowded.take(at(A), "com.google.Chrome"), std::nullopt);
}

// A key remembers where the arbiter keeps its source: that place is not trusted once the source
// has left the table (its reports taken), nor in a copy of the arbiter, where a flood through the
// same key still pushes out only that source's own reports.
TEST(TapArbiterTest, AKeyUsedAgainAfterItsSourceLeftOrInACopyCountsRight) {
  const TapArbiter::SourceKey chromeKey(chrome);
  const TapArbiter::SourceKey braveKey(brave);
  TapArbiter arbiter;
  arbiter.record(report(A), at(A), chrome, chromeKey);
  arbiter.record(report(A + 0.001), at(A), brave, braveKey);
  ASSERT_EQ(arbiter.take(at(A), "com.google.Chrome"), report(A));
  arbiter.record(report(A + 86400), at(A), chrome, chromeKey);
  EXPECT_EQ(arbiter.sources(), (std::deque<TapSource>{brave, chrome}));

  TapArbiter copy = arbiter;
  for (std::size_t i = 0; i < TapArbiter::maxReports; ++i) {
    copy.record(report(A + 86401), at(A), chrome, chromeKey);
  }
  ASSERT_EQ(copy.reports().size(), TapArbiter::maxReports + 1);
  EXPECT_EQ(copy.sources().front(), brave);
  EXPECT_EQ(copy.reports()[1].at, at(A + 86401)) << "chrome's first report went";
  EXPECT_EQ(arbiter.sources(), (std::deque<TapSource>{brave, chrome})) << "the original as it was";
  arbiter.record(report(A + 86402), at(A), brave, braveKey);
  EXPECT_EQ(arbiter.sources(), (std::deque<TapSource>{brave, chrome, brave}));

  // Moved: the arbiter moved into keeps the table, and the one moved from (left empty) takes
  // nothing of it for its own, though the keys were last recorded with it.
  TapArbiter moved = std::move(arbiter);
  arbiter.record(report(A + 86403), at(A), brave, braveKey);
  moved.record(report(A + 86404), at(A), chrome, chromeKey);
  EXPECT_EQ(arbiter.sources(), (std::deque<TapSource>{brave}));
  EXPECT_EQ(moved.sources(), (std::deque<TapSource>{brave, chrome, brave, chrome}));
  for (std::size_t i = 0; i < TapArbiter::maxReports; ++i) {
    moved.record(report(A + 86405), at(A), brave, braveKey);
  }
  EXPECT_EQ(moved.reports().size(), TapArbiter::maxReports + 2) << "brave's own reports made room";
  EXPECT_EQ(arbiter.reports().size(), 1u);
}

TEST(TapArbiterTest, VerdictAndDeadline) {
  // No report by the deadline is an outcome of its own, kept apart from a report that says there
  // was no text.
  EXPECT_EQ(TapArbiter::verdict(std::nullopt), TapVerdict::timeout);
  EXPECT_EQ(TapArbiter::verdict(report(A, TapResult::mine)), TapVerdict::mine);
  EXPECT_EQ(TapArbiter::verdict(report(A, TapResult::noText)), TapVerdict::noText);
  EXPECT_EQ(TapArbiter::verdict(report(A, TapResult::paused)), TapVerdict::paused);
  EXPECT_EQ(TapArbiter::deadline(at(A)), at(A) + Seconds(0.15));
}

// The text for noText is "none", so the enumerator's own name must not read back. Reading is exact
// about case and trailing spaces. Only mine and paused silence the app; without text or without an
// answer it is left to act.
TEST(TapVerdictTest, TextsAndSilence) {
  struct Row {
    TapVerdict verdict;
    std::string_view text;
    bool silences;
  };
  for (const auto& row :
       {Row{TapVerdict::mine, "mine", true}, Row{TapVerdict::noText, "none", false},
        Row{TapVerdict::paused, "paused", true}, Row{TapVerdict::timeout, "timeout", false}}) {
    EXPECT_EQ(rawValue(row.verdict), row.text);
    EXPECT_EQ(tapVerdictFromRawValue(row.text), row.verdict);
    EXPECT_EQ(silencesApp(row.verdict), row.silences);
  }
  for (std::string_view text : {"noText", "Mine", "", "timeout "}) {
    EXPECT_EQ(tapVerdictFromRawValue(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace browser_bridge
