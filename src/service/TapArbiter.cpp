#include "browser_bridge/TapArbiter.hpp"

#include <algorithm>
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

template <typename Predicate>
void TapArbiter::removeIf(Predicate remove) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < reports_.size(); ++i) {
    if (remove(i)) {
      if (--speakers_[i]->second.count == 0) speakerTable_.erase(speakers_[i]);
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
  if (--speakers_[index]->second.count == 0) speakerTable_.erase(speakers_[index]);
  const auto offset = static_cast<std::ptrdiff_t>(index);
  reports_.erase(reports_.begin() + offset);
  speakers_.erase(speakers_.begin() + offset);
}

TapArbiter::SourceKey::SourceKey(const TapSource& source)
    : key_(source.browser ? SpeakerKey(2, platform::caseFolded(*source.browser))
                          : SpeakerKey(source.speaksForAny ? 1 : 0, std::u32string())) {}

void TapArbiter::record(const TapReport& report, Instant now, const TapSource& source,
                        const SourceKey& sourceKey) {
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
  const SpeakerKey& key = sourceKey.key_;
  auto speaker = speakerTable_.find(key);
  if (speaker != speakerTable_.end() && speaker->second.count >= maxReports) {
    // The source's own report recorded first makes room.
    const auto first = std::find(speakers_.begin(), speakers_.end(), speaker);
    removeAt(static_cast<std::size_t>(first - speakers_.begin()));
    speaker = speakerTable_.find(key);
  }
  if (reports_.size() >= maxReportsInAll) {
    removeAt(0);
    speaker = speakerTable_.find(key);
  }
  if (speaker == speakerTable_.end()) {
    speaker = speakerTable_.emplace(key, Speaker{source, 0}).first;
  }
  ++speaker->second.count;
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
