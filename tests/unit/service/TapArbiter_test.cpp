#include "browser_bridge/TapArbiter.hpp"

#include <gtest/gtest.h>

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

void PrintTo(const TakeCase& c, std::ostream* os) {
  *os << c.name;
}

class TakeTest : public ::testing::TestWithParam<TakeCase> {};

TEST_P(TakeTest, ChoosesAndRemoves) {
  const auto& c = GetParam();
  TapArbiter arbiter;
  for (const auto& r : c.recorded) arbiter.record(r, at(A));
  EXPECT_EQ(arbiter.take(at(c.tapAt)), c.expected);
  EXPECT_EQ(instants(arbiter), c.left);
}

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

TEST(TapArbiterTest, SecondTakeFindsNothing) {
  TapArbiter arbiter;
  arbiter.record(report(A), at(A));
  EXPECT_TRUE(arbiter.take(at(A)));
  EXPECT_FALSE(arbiter.take(at(A)));
}

TEST(TapArbiterTest, RecordPrunesByAgeOnlyBeforeAppending) {
  TapArbiter arbiter;
  const double now = A;
  for (double kept : {now - 5.5, now - 5.0, now + 1.0}) arbiter.record(report(kept), at(now - 6));
  arbiter.record(report(now - 10), at(now));
  // 5.5 s old goes; exactly 5 s old and future stay; the new one is appended whatever its age.
  EXPECT_EQ(instants(arbiter), (std::vector<double>{now - 5.0, now + 1.0, now - 10}));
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
  EXPECT_EQ(arbiter.reports().front().at, at(A + 10 * 1e-4));
}

TEST(TapArbiterTest, VerdictAndDeadline) {
  EXPECT_EQ(TapArbiter::verdict(std::nullopt), TapVerdict::timeout);
  EXPECT_EQ(TapArbiter::verdict(report(A, TapResult::mine)), TapVerdict::mine);
  EXPECT_EQ(TapArbiter::verdict(report(A, TapResult::noText)), TapVerdict::noText);
  EXPECT_EQ(TapArbiter::verdict(report(A, TapResult::paused)), TapVerdict::paused);
  EXPECT_EQ(TapArbiter::deadline(at(A)), at(A) + Seconds(0.15));
}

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
