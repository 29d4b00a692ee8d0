#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace browser_bridge::json {

// Parses one strict JSON text (no comments, no trailing data, valid UTF-8). Gives nothing on any
// error; the parser's message is dropped.
std::optional<nlohmann::json> parse(std::string_view bytes);

// Writes `value` compactly: no spaces, object keys in ascending byte order at every level, "/"
// never escaped, UTF-8 as is, `"` `\` and control characters escaped. Integers are written as
// integers, a double with an integral value within +-2^53 without a fraction, other doubles in the
// shortest form that reads back as the same double. Fails (nothing) for a non-finite number, a
// text that is not valid UTF-8, or a value JSON cannot hold (binary, discarded).
std::optional<std::string> writeCompact(const nlohmann::json& value);

// The same values laid out for people: two spaces per level, " : " between key and value, one
// array element or object member a line, no final line feed. Empty arrays and objects stay "[]"
// and "{}".
std::optional<std::string> writePretty(const nlohmann::json& value);

}  // namespace browser_bridge::json
