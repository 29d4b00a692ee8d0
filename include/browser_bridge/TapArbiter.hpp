#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "browser_bridge/BridgeMessage.hpp"
#include "browser_bridge/Instant.hpp"
#include "browser_bridge/TapVerdict.hpp"

namespace browser_bridge {

// One tap as an extension reported it: when it saw the click and what it made of it, the
// message itself.
using TapReport = Tap;

// The browser a report speaks for: the one its connection is pinned to (a sandbox's own socket)
// or greeted as. A report counts for the application B, as the connection does in
// BrowserBridgeService::awaitsTap, when `browser` equals B ignoring case or its catalog entry
// matches B (an installed web app of that browser), or when `browser` is absent, `speaksForAny`
// is set (a helper on the main socket that could not tell its browser) and B is a catalog
// browser. The default speaks for nobody: such a report counts only where no browser is named.
struct TapSource {
  std::optional<std::string> browser;
  bool speaksForAny = false;

  // Whether a report from this source counts for the application `bundleID`.
  bool speaksFor(std::string_view bundleID) const;

  bool operator==(const TapSource&) const = default;
};

// Pairs the application's taps with the extensions' reports by time. A plain value without a
// clock of its own (time comes in as arguments) and without a lock: its owner serializes every
// call to record() and take(). The static members are pure and may be used from any thread.
class TapArbiter {
  // A source with reports kept, under its key; `count` of them.
  struct Speaker {
    TapSource source;
    std::size_t count = 0;
  };
  using SpeakerKey = std::pair<int, std::u32string>;  // SourceKey's
  using Speakers = std::map<SpeakerKey, Speaker>;

 public:
  // A report belongs to a tap when their instants are at most this far apart (either way).
  static constexpr Seconds matchWindow{0.3};
  // How long after its tap the application waits for a report.
  static constexpr Seconds wait{0.15};
  // record() drops reports older than this, measured from its `now`.
  static constexpr Seconds retention{5};
  // At most this many reports of one source (TapSource, its browser compared ignoring case)
  // are kept: when a new report would exceed it, that source's report recorded first goes, so a
  // browser that floods pushes out only its own. Real extensions send a handful of reports per
  // second; the bound only matters for a peer that floods, whose reports would otherwise make
  // every record() a long scan.
  static constexpr std::size_t maxReports = 1024;
  // At most this many reports are kept in all: beyond it the report recorded first goes,
  // whoever sent it. Only more than 32 sources reporting at once reach it; a sandboxed browser
  // speaks for its own browser or for none, so only the user's own processes can.
  static constexpr std::size_t maxReportsInAll = 32 * maxReports;

  TapArbiter() = default;
  // A copy keeps its own sources: each of its reports names its source in its own table.
  TapArbiter(const TapArbiter& other);
  TapArbiter& operator=(const TapArbiter& other);
  TapArbiter(TapArbiter&&) noexcept = default;
  TapArbiter& operator=(TapArbiter&&) noexcept = default;
  ~TapArbiter() = default;

  // The kept reports in the order they were recorded (not sorted by instant).
  const std::deque<TapReport>& reports() const { return reports_; }
  // The source of each kept report, in the same order as reports().
  std::deque<TapSource> sources() const;

  // Drops every report more than `retention` older than `now` (one exactly that old stays, as
  // do reports stamped after `now`), then appends `report` whatever its own age. Without a
  // `source` the report speaks for nobody.
  void record(const TapReport& report, Instant now) { record(report, now, TapSource{}); }
  void record(const TapReport& report, Instant now, const TapSource& source) {
    record(report, now, source, SourceKey(source));
  }

  // What tells sources apart (the browser compared ignoring case), worked out once for a source
  // that reports again and again, such as one connection's. It also remembers where the arbiter
  // it was last recorded with keeps that source, so that the next report of the source looks
  // nothing up while that place stands.
  class SourceKey {
   public:
    explicit SourceKey(const TapSource& source);

   private:
    friend class TapArbiter;
    // (2, the browser case folded), or for a source without a browser (0, "") for nobody and
    // (1, "") for any catalog browser.
    SpeakerKey key_;
    // The arbiter's place for this source, valid while the arbiter's epoch is `epoch_`.
    mutable std::uint64_t epoch_ = 0;
    mutable Speakers::iterator place_;
  };
  // As record(report, now, source), with the key of `source` already worked out.
  void record(const TapReport& report, Instant now, const TapSource& source, const SourceKey& key);

  // The report closest to `tapAt` within `matchWindow` (a tie goes to the one recorded first),
  // or nothing. On success it removes the chosen report and every report stamped at or before
  // it; on failure nothing changes. Reports of every source count.
  std::optional<TapReport> take(Instant tapAt);

  // As take(tapAt), among the reports that speak for the frontmost application
  // `frontmostBundleID` only (TapSource::speaksFor); on success it removes the chosen report and
  // those of them stamped at or before it, and leaves every other source's reports as they were.
  // Nothing counts for an absent application.
  std::optional<TapReport> take(Instant tapAt, std::optional<std::string_view> frontmostBundleID);

  // timeout for nothing, otherwise the verdict named like the report's result.
  static TapVerdict verdict(const std::optional<TapReport>& report);

  // The instant until which the application waits for a report: `tapAt` + `wait`.
  static Instant deadline(Instant tapAt) { return tapAt + wait; }

 private:
  // Names one state of the speakers' table: drawn afresh, never repeated in the process, when a
  // speaker leaves the table and when the arbiter is copied or assigned, so that a place a
  // SourceKey remembers is trusted only in the arbiter and the table it was taken from.
  class Epoch {
   public:
    Epoch() : value_(fresh()) {}
    Epoch(const Epoch&) : value_(fresh()) {}
    Epoch& operator=(const Epoch&) {
      value_ = fresh();
      return *this;
    }
    // A move leaves both fresh: the table's places now belong to the arbiter moved into, and
    // the one moved from must not take a place remembered there for its own.
    Epoch(Epoch&& other) noexcept : value_(fresh()) { other.renew(); }
    Epoch& operator=(Epoch&& other) noexcept {
      value_ = fresh();
      other.renew();
      return *this;
    }
    void renew() { value_ = fresh(); }
    std::uint64_t value() const { return value_; }

   private:
    static std::uint64_t fresh();
    std::uint64_t value_;
  };

  // Removes the reports for which `remove(index)` holds (reports_ and speakers_ alike).
  template <typename Predicate>
  void removeIf(Predicate remove);
  void removeAt(std::size_t index);
  // Takes one report off the count of `speaker`, which leaves the table with its last.
  void forget(Speakers::iterator speaker);
  // Where the table keeps the source of `key`, or its end.
  Speakers::iterator placeOf(const SourceKey& key);
  // take() among the reports for which `counts(index)` holds.
  template <typename Counts>
  std::optional<TapReport> takeAmong(Instant tapAt, Counts counts);

  std::deque<TapReport> reports_;
  std::deque<Speakers::iterator> speakers_;  // who sent each of reports_
  Speakers speakerTable_;
  // No kept report with a number for an instant is stamped before this (a lower bound, exact
  // after each pruning scan); lets record() skip the scan while nothing can have expired.
  std::optional<Instant> earliest_;
  Epoch epoch_;
};

}  // namespace browser_bridge
