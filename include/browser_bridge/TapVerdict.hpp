#pragma once

#include <optional>
#include <string_view>

namespace browser_bridge {

// The answer to the application's question "did an extension claim this tap?".
enum class TapVerdict { mine, noText, paused, timeout };

// The text of a verdict, on the wire and in the log: "mine", "none" (for noText), "paused" or
// "timeout". The one table of these names (src/platform/TapVerdict.cpp).
std::string_view rawValue(TapVerdict verdict);

// The verdict for a text (whole text, case-sensitive), or nothing ("noText" gives nothing).
std::optional<TapVerdict> tapVerdictFromRawValue(std::string_view text);

// True for mine and paused: the application stays silent about the tap.
constexpr bool silencesApp(TapVerdict verdict) {
  return verdict == TapVerdict::mine || verdict == TapVerdict::paused;
}

// What the extension made of a click: the verdicts an extension can report, every one but
// timeout, which only the waiting application reaches. Each value is the verdict of its name.
enum class TapResult {
  mine = static_cast<int>(TapVerdict::mine),
  noText = static_cast<int>(TapVerdict::noText),
  paused = static_cast<int>(TapVerdict::paused),
};

constexpr TapVerdict verdictOf(TapResult result) {
  return static_cast<TapVerdict>(result);
}

// The result an extension reports for `verdict`; nothing for timeout.
constexpr std::optional<TapResult> tapResultOf(TapVerdict verdict) {
  if (verdict == TapVerdict::timeout) return std::nullopt;
  return static_cast<TapResult>(verdict);
}

// The wire text of a result: its verdict's.
inline std::string_view rawValue(TapResult result) {
  return rawValue(verdictOf(result));
}

// The result for a wire text (whole text, case-sensitive), or nothing; "timeout" is none.
inline std::optional<TapResult> tapResultFromRawValue(std::string_view text) {
  const auto verdict = tapVerdictFromRawValue(text);
  return verdict ? tapResultOf(*verdict) : std::nullopt;
}

}  // namespace browser_bridge
