#include "browser_bridge/TapArbiter.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "browser_bridge/BrowserCatalog.hpp"
#include "platform/CaseFolding.hpp"

namespace browser_bridge {

bool TapSource::speaksFor(std::string_view bundleID) const {
  if (!browser) return speaksForAny && BrowserCatalog::browser(bundleID) != nullptr;
  if (platform::caseFolded(*browser) == platform::caseFolded(bundleID)) return true;
  const BrowserKind* kind = BrowserCatalog::browser(*browser);
  return kind != nullptr && kind->matches(bundleID);
}

std::deque<TapSource> TapArbiter::sources() const {
  std::deque<TapSource> result;
  for (const auto& speaker : speakers_) result.push_back(speaker->second.source);
  return result;
}

std::uint64_t TapArbiter::Epoch::fresh() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

TapArbiter::TapArbiter(const TapArbiter& other)
    : reports_(other.reports_), speakerTable_(other.speakerTable_), earliest_(other.earliest_) {
  for (const auto& speaker : other.speakers_)
    speakers_.push_back(speakerTable_.find(speaker->first));
}

TapArbiter& TapArbiter::operator=(const TapArbiter& other) {
  if (this != &other) *this = TapArbiter(other);
  return *this;
}

void TapArbiter::forget(Speakers::iterator speaker) {
  if (--speaker->second.count != 0) return;
  speakerTable_.erase(speaker);
  epoch_.renew();
}

TapArbiter::Speakers::iterator TapArbiter::placeOf(const SourceKey& key) {
  if (key.epoch_ == epoch_.value()) return key.place_;
  const auto found = speakerTable_.find(key.key_);
  if (found != speakerTable_.end()) {
    key.epoch_ = epoch_.value();
    key.place_ = found;
  }
  return found;
}

template <typename Predicate>
void TapArbiter::removeIf(Predicate remove) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < reports_.size(); ++i) {
    if (remove(i)) {
      forget(speakers_[i]);
      continue;
    }
    if (kept != i) {
      reports_[kept] = reports_[i];
      speakers_[kept] = speakers_[i];
    }
    ++kept;
  }
  reports_.erase(reports_.begin() + static_cast<std::ptrdiff_t>(kept), reports_.end());
  speakers_.erase(speakers_.begin() + static_cast<std::ptrdiff_t>(kept), speakers_.end());
}

void TapArbiter::removeAt(std::size_t index) {
  forget(speakers_[index]);
  if (index == 0) {
    reports_.pop_front();
    speakers_.pop_front();
    return;
  }
  const auto offset = static_cast<std::ptrdiff_t>(index);
  reports_.erase(reports_.begin() + offset);
  speakers_.erase(speakers_.begin() + offset);
}

TapArbiter::SourceKey::SourceKey(const TapSource& source)
    : key_(source.browser ? SpeakerKey(2, platform::caseFolded(*source.browser))
                          : SpeakerKey(source.speaksForAny ? 1 : 0, std::u32string())) {}

// The report's source is found first and counted with the report at once, so that making room
// for it never takes its source out of the table.
void TapArbiter::record(const TapReport& report, Instant now, const TapSource& source,
                        const SourceKey& sourceKey) {
  auto speaker = placeOf(sourceKey);
  if (speaker == speakerTable_.end()) {
    speaker = speakerTable_.emplace(sourceKey.key_, Speaker{source, 0}).first;
    sourceKey.epoch_ = epoch_.value();
    sourceKey.place_ = speaker;
  }
  ++speaker->second.count;
  // Only scan when the earliest kept report may have expired. A report stamped NaN never
  // expires (its age compares false), so it takes no part in the bound.
  const auto lowerBound = [this](Instant at) {
    if (std::isnan(at.time_since_epoch().count())) return;
    if (!earliest_ || at < *earliest_) earliest_ = at;
  };
  if (earliest_ && (now - *earliest_) > retention) {
    removeIf([&](std::size_t i) { return (now - reports_[i].at) > retention; });
    earliest_.reset();
    for (const auto& kept : reports_) lowerBound(kept.at);
  }
  if (speaker->second.count > maxReports) {
    // The source's own report recorded first makes room.
    const auto first = std::find(speakers_.begin(), speakers_.end(), speaker);
    removeAt(static_cast<std::size_t>(first - speakers_.begin()));
  }
  if (reports_.size() >= maxReportsInAll) removeAt(0);
  reports_.push_back(report);
  speakers_.push_back(speaker);
  lowerBound(report.at);
}

template <typename Counts>
std::optional<TapReport> TapArbiter::takeAmong(Instant tapAt, Counts counts) {
  std::optional<std::size_t> chosen;
  double chosenDistance = 0;
  for (std::size_t i = 0; i < reports_.size(); ++i) {
    const double distance = std::abs((reports_[i].at - tapAt).count());
    if (!(distance <= matchWindow.count()) || !counts(i)) continue;
    if (!chosen || distance < chosenDistance) {
      chosen = i;
      chosenDistance = distance;
    }
  }
  if (!chosen) return std::nullopt;
  const TapReport result = reports_[*chosen];
  removeIf([&](std::size_t i) { return reports_[i].at <= result.at && counts(i); });
  // earliest_ stays a valid lower bound.
  return result;
}

std::optional<TapReport> TapArbiter::take(Instant tapAt) {
  return takeAmong(tapAt, [](std::size_t) { return true; });
}

std::optional<TapReport> TapArbiter::take(Instant tapAt,
                                          std::optional<std::string_view> frontmostBundleID) {
  if (!frontmostBundleID) return std::nullopt;
  // Which sources speak for the application, decided once per source rather than per report.
  std::map<const Speaker*, bool> decided;
  return takeAmong(tapAt, [&](std::size_t i) {
    const Speaker* speaker = &speakers_[i]->second;
    auto [it, inserted] = decided.try_emplace(speaker, false);
    if (inserted) it->second = speaker->source.speaksFor(*frontmostBundleID);
    return it->second;
  });
}

TapVerdict TapArbiter::verdict(const std::optional<TapReport>& report) {
  return report ? verdictOf(report->result) : TapVerdict::timeout;
}

}  // namespace browser_bridge
