#include "browser_bridge/TapArbiter.hpp"

#include <algorithm>
#include <cmath>

namespace browser_bridge {

std::string_view rawValue(TapVerdict verdict) {
  switch (verdict) {
    case TapVerdict::mine:
      return "mine";
    case TapVerdict::noText:
      return "none";
    case TapVerdict::paused:
      return "paused";
    case TapVerdict::timeout:
      return "timeout";
  }
  return "timeout";
}

std::optional<TapVerdict> tapVerdictFromRawValue(std::string_view text) {
  for (auto verdict :
       {TapVerdict::mine, TapVerdict::noText, TapVerdict::paused, TapVerdict::timeout}) {
    if (rawValue(verdict) == text) return verdict;
  }
  return std::nullopt;
}

void TapArbiter::record(const TapReport& report, Instant now) {
  // Only scan when the earliest kept report may have expired. A report stamped NaN never
  // expires (its age compares false), so it takes no part in the bound.
  const auto lowerBound = [this](Instant at) {
    if (std::isnan(at.time_since_epoch().count())) return;
    if (!earliest_ || at < *earliest_) earliest_ = at;
  };
  if (earliest_ && (now - *earliest_) > retention) {
    std::erase_if(reports_, [&](const TapReport& kept) { return (now - kept.at) > retention; });
    earliest_.reset();
    for (const auto& kept : reports_) lowerBound(kept.at);
  }
  if (reports_.size() >= maxReports) reports_.pop_front();
  reports_.push_back(report);
  lowerBound(report.at);
}

std::optional<TapReport> TapArbiter::take(Instant tapAt) {
  const TapReport* chosen = nullptr;
  double chosenDistance = 0;
  for (const auto& report : reports_) {
    const double distance = std::abs((report.at - tapAt).count());
    if (!(distance <= matchWindow.count())) continue;
    if (chosen == nullptr || distance < chosenDistance) {
      chosen = &report;
      chosenDistance = distance;
    }
  }
  if (chosen == nullptr) return std::nullopt;
  const TapReport result = *chosen;
  std::erase_if(reports_, [&](const TapReport& kept) { return kept.at <= result.at; });
  // earliest_ stays a valid lower bound.
  return result;
}

TapVerdict TapArbiter::verdict(const std::optional<TapReport>& report) {
  if (!report) return TapVerdict::timeout;
  switch (report->result) {
    case TapResult::mine:
      return TapVerdict::mine;
    case TapResult::noText:
      return TapVerdict::noText;
    case TapResult::paused:
      return TapVerdict::paused;
  }
  return TapVerdict::timeout;
}

}  // namespace browser_bridge
