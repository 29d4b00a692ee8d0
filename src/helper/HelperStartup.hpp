#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace browser_bridge {

// The pieces of the helper's start-up that turn text from the environment and the command line
// into configuration.
namespace HelperStartup {

inline constexpr double defaultRetrySeconds = 2.0;
inline constexpr std::string_view originPrefix = "chrome-extension://";

// The shortest pause between attempts to reach the application.
inline constexpr double minRetrySeconds = 0.05;

// The pause between attempts for the text of VELTO_BRIDGE_RETRY_SECONDS (null when unset): the
// number when the whole text is one finite floating-point number in C-locale notation, raised to
// minRetrySeconds when smaller (zero and negative numbers included), else 2.0. Empty text,
// leading white space, any trailing character, infinities and NaN give 2.0.
double retrySeconds(const char* text);

// The first of argv[1..argc) beginning with "chrome-extension://", or nothing.
std::optional<std::string> origin(int argc, const char* const* argv);

}  // namespace HelperStartup

}  // namespace browser_bridge
