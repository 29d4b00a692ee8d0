#pragma once

#include <optional>
#include <string_view>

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

}  // namespace browser_bridge
