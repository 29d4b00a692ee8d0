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

// The pause between attempts for the text of VELTO_BRIDGE_RETRY_SECONDS (null when unset): the
// number when the whole text is one floating-point number in C-locale notation, else 2.0. Empty
// text, leading white space or any trailing character give 2.0.
double retrySeconds(const char* text);

// The first of argv[1..argc) beginning with "chrome-extension://", or nothing.
std::optional<std::string> origin(int argc, const char* const* argv);

// `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD (one per maximal subpart).
std::string repairedUtf8(std::string_view bytes);

}  // namespace HelperStartup

}  // namespace browser_bridge
