#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace browser_bridge {

// The longest a text from a peer appears in the log, in bytes of its escaped form between the
// quotes (if any) and before the marker.
inline constexpr std::size_t maxLogFieldBytes = 128;

// `value`, which a peer sent, made safe for one log line and unmistakable as one field of it.
//
// Escaped: a backslash becomes "\\", a double quote "\"", a line feed "\n", a carriage return
// "\r", a tab "\t", any other C0 control and DEL, and every byte that is not part of well-formed
// UTF-8, "\xNN"; the C1 controls, the format characters (Unicode category Cf: bidirectional
// marks, embeddings, overrides and isolates, U+061C, invisible ones such as U+200B, U+2060 and
// U+FEFF), the line and paragraph separators and the ellipsis U+2026 of the cut marker
// "\u{NNNN}" (LogFieldTable.hpp, made from the Unicode data by tools/log_field_table.py).
//
// Quoted: a value is written bare only when it is shown exactly as it came, is not empty and
// holds no space (nor another space separator, Zs), "=" or '"'; any other is written between
// double quotes, so that no value can hold what separates fields (a space followed by
// "name=").
//
// Cut: longer than `maxBytes` it is cut at a character (never inside an escape) and
// "…(+N bytes)" after the value (after its closing quote) says how many bytes of `value` are not
// shown. A peer cannot write that marker itself: its "…" would be escaped, its space quoted.
//
// Ordinary text ("1.0", "Alt", "com.google.Chrome") comes out as it went in.
std::string logField(std::string_view value, std::size_t maxBytes = maxLogFieldBytes);

// A control character (Cc: C0, DEL, C1), a format character (Cf, U+061C) or the line or
// paragraph separator: what a terminal or a log viewer may take as a control, a line break or a
// turn of the writing direction, or not show at all. logField escapes every one of them.
bool isControlOrFormat(char32_t point);

// The length of the well-formed UTF-8 sequence at the start of `bytes` and its code point in
// `point`, or 0 when it does not start with one (or is empty).
std::size_t utf8SequenceAt(std::string_view bytes, char32_t& point);

}  // namespace browser_bridge
