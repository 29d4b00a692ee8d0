#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "browser_bridge/Bytes.hpp"

namespace browser_bridge {

// The extension's greeting (a message whose "t" is "hello") as it goes to the application:
// "browser" and "origin" set to the given values when known, everything else kept, written again
// as compact JSON with its keys in ascending order (json::writeCompact). Nothing when the payload
// is not a JSON object or cannot be written again (a number the writer refuses such as 1e400, or
// anything else writeCompact fails on): the relay then drops the greeting, since forwarding it
// as received would hand the application whatever "browser" and "origin" the page put in it.
std::optional<Bytes> rewriteGreeting(std::string_view payload,
                                     const std::optional<std::string>& browser,
                                     const std::optional<std::string>& origin);

}  // namespace browser_bridge
