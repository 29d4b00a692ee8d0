/*
 * Converts tap verdicts to their text and back through one table, indexed by enum value in one
 * direction and searched by text in the other.
 */
#include "browser_bridge/TapVerdict.hpp"

#include <array>
#include <utility>

namespace browser_bridge {
namespace {

// Every verdict with its text, in the enum's order.
constexpr std::array<std::pair<TapVerdict, std::string_view>, 4> verdictNames{{
    {TapVerdict::mine, "mine"},
    {TapVerdict::noText, "none"},
    {TapVerdict::paused, "paused"},
    {TapVerdict::timeout, "timeout"},
}};

// rawValue indexes the table by the verdict's number, so row i must hold verdict i; two swapped
// rows stop the build here instead of yielding the wrong text.
constexpr bool inEnumOrder() {
  for (std::size_t i = 0; i < verdictNames.size(); ++i) {
    if (static_cast<std::size_t>(verdictNames[i].first) != i) return false;
  }
  return true;
}
static_assert(inEnumOrder(), "verdictNames lists every TapVerdict once, in the enum's order");
static_assert(tapResultOf(TapVerdict::timeout) == std::nullopt &&
                  verdictOf(TapResult::paused) == TapVerdict::paused,
              "TapResult is the verdicts an extension reports, timeout not among them");

}  // namespace

std::string_view rawValue(TapVerdict verdict) {
  const auto index = static_cast<std::size_t>(verdict);
  // A value cast from outside the table, such as 4, reads as "timeout" instead of indexing past
  // the end.
  return index < verdictNames.size() ? verdictNames[index].second : "timeout";
}

// Matches exactly, case included: "none" gives noText, while "None" or an empty text gives
// nothing.
std::optional<TapVerdict> tapVerdictFromRawValue(std::string_view text) {
  for (const auto& [verdict, name] : verdictNames) {
    if (name == text) return verdict;
  }
  return std::nullopt;
}

}  // namespace browser_bridge
