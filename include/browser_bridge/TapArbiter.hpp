#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string_view>

#include "browser_bridge/BridgeMessage.hpp"
#include "browser_bridge/Instant.hpp"

namespace browser_bridge {

// The answer to the application's question "did an extension claim this tap?".
enum class TapVerdict { mine, noText, paused, timeout };

// The log text: "mine", "none" (for noText), "paused" or "timeout".
std::string_view rawValue(TapVerdict verdict);

// The verdict for a log text (whole text, case-sensitive), or nothing ("noText" gives nothing).
std::optional<TapVerdict> tapVerdictFromRawValue(std::string_view text);

// True for mine and paused: the application stays silent about the tap.
constexpr bool silencesApp(TapVerdict verdict) {
  return verdict == TapVerdict::mine || verdict == TapVerdict::paused;
}

// One tap as an extension reported it: when it saw the click and what it made of it.
struct TapReport {
  Instant at;
  TapResult result = TapResult::mine;

  TapReport(Instant at, TapResult result) : at(at), result(result) {}
  bool operator==(const TapReport&) const = default;
};

// Pairs the application's taps with the extensions' reports by time. A plain value without a
// clock of its own (time comes in as arguments) and without a lock: its owner serializes every
// call to record() and take(). The static members are pure and may be used from any thread.
class TapArbiter {
 public:
  // A report belongs to a tap when their instants are at most this far apart (either way).
  static constexpr Seconds matchWindow{0.3};
  // How long after its tap the application waits for a report.
  static constexpr Seconds wait{0.15};
  // record() drops reports older than this, measured from its `now`.
  static constexpr Seconds retention{5};
  // At most this many reports are kept: when a new report would exceed it, the one recorded
  // first goes. Real extensions send a handful of reports per second; the bound only matters
  // for a peer that floods, whose reports would otherwise make every record() a long scan.
  static constexpr std::size_t maxReports = 1024;

  // The kept reports in the order they were recorded (not sorted by instant).
  const std::deque<TapReport>& reports() const { return reports_; }

  // Drops every report more than `retention` older than `now` (one exactly that old stays, as
  // do reports stamped after `now`), then appends `report` whatever its own age.
  void record(const TapReport& report, Instant now);

  // The report closest to `tapAt` within `matchWindow` (a tie goes to the one recorded first),
  // or nothing. On success it removes the chosen report and every report stamped at or before
  // it; on failure nothing changes.
  std::optional<TapReport> take(Instant tapAt);

  // timeout for nothing, otherwise the verdict named like the report's result.
  static TapVerdict verdict(const std::optional<TapReport>& report);

  // The instant until which the application waits for a report: `tapAt` + `wait`.
  static Instant deadline(Instant tapAt) { return tapAt + wait; }

 private:
  std::deque<TapReport> reports_;
  // No kept report with a number for an instant is stamped before this (a lower bound, exact
  // after each pruning scan); lets record() skip the scan while nothing can have expired.
  std::optional<Instant> earliest_;
};

}  // namespace browser_bridge
