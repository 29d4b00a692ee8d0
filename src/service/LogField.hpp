#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace browser_bridge {

// The longest a text from a peer appears in the log, in bytes of its escaped form before the
// marker.
inline constexpr std::size_t maxLogFieldBytes = 128;

// `value`, which a peer sent, made safe for one log line: a backslash becomes "\\", a line feed
// "\n", a carriage return "\r", a tab "\t", any other control character, and every byte that is
// not part of well-formed UTF-8, "\xNN"; the C1 controls and the characters that turn or break a
// line (U+2028, U+2029, the bidirectional overrides and isolates) "\u{NNNN}". Longer than
// `maxBytes` it is cut at a character (never inside an escape) and "…(+N bytes)" says how many
// bytes of `value` are not shown. Ordinary text comes out as it went in.
std::string logField(std::string_view value, std::size_t maxBytes = maxLogFieldBytes);

}  // namespace browser_bridge
