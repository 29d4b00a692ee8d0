#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace browser_bridge::json {

// The deepest nesting of arrays and objects that any JSON text or value of the bridge may have,
// for reading and writing alike. Copying and writing a value recurse once per level, so this
// bound keeps hostile input from exhausting the stack; every text within the size limits and
// this depth can be read, copied and written again.
inline constexpr int maxDepth = 512;

// Whether `bytes` nests arrays and objects at most maxDepth deep, counting only brackets outside
// strings. It does not check that the text is JSON.
bool withinDepth(std::string_view bytes);

// Parses one strict JSON text (no comments, no trailing data, valid UTF-8). Gives nothing on any
// error, for a text nested deeper than maxDepth, and for a text holding a raw 0x00 byte anywhere
// (never valid JSON: the parser underneath would take it for the end of the input and ignore
// what follows). The parser's message is dropped.
std::optional<nlohmann::json> parse(std::string_view bytes);

// As parse, for a message of the bridge: a number literal that the parser cannot hold as a finite
// double (1e400, -1e400, an integer of 400 digits) is read as null instead of failing the whole
// text, so that the member holding it counts as absent under every reading rule. Any other error
// still gives nothing.
std::optional<nlohmann::json> parseMessage(std::string_view bytes);

// `bytes` with each number literal outside strings that overflows a double replaced by null;
// nothing when it holds no such literal. Only the literal changes, so a text that was not JSON
// for another reason stays not JSON.
std::optional<std::string> overflowingNumbersAsNull(std::string_view bytes);

// Writes `value` compactly: no spaces, object keys in ascending byte order at every level, "/"
// never escaped, UTF-8 as is, `"` `\` and control characters escaped. Integers are written as
// integers, a double with an integral value within +-2^53 without a fraction, other doubles in the
// shortest form that reads back as the same double. Fails (nothing) for a non-finite number, a
// text that is not valid UTF-8, a value nested deeper than maxDepth, or a value JSON cannot hold
// (binary, discarded).
std::optional<std::string> writeCompact(const nlohmann::json& value);

// The same values laid out for people: two spaces per level, " : " between key and value, one
// array element or object member a line, no final line feed. Empty arrays and objects stay "[]"
// and "{}".
std::optional<std::string> writePretty(const nlohmann::json& value);

}  // namespace browser_bridge::json
