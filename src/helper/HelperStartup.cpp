#include "helper/HelperStartup.hpp"

#include <locale.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/Utf8.hpp"

namespace browser_bridge {

double HelperStartup::retrySeconds(const char* text) {
  if (text == nullptr || *text == '\0') return defaultRetrySeconds;
  // strtod would skip leading white space; the whole text must be the number.
  if (std::string_view(" \t\n\v\f\r").find(*text) != std::string_view::npos) {
    return defaultRetrySeconds;
  }
  static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
  char* end = nullptr;
  const double value = cLocale ? ::strtod_l(text, &end, cLocale) : std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(value)) return defaultRetrySeconds;
  // Zero or a negative pause would make the helper retry as fast as it can while the application
  // is down, at full CPU.
  return std::max(value, minRetrySeconds);
}

std::optional<std::string> HelperStartup::origin(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && std::string_view(argv[i]).starts_with(originPrefix)) {
      return repairedUtf8(argv[i]);
    }
  }
  return std::nullopt;
}

}  // namespace browser_bridge
