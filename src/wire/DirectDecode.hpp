#pragma once

#include <optional>
#include <string_view>

#include "browser_bridge/BridgeMessage.hpp"

namespace browser_bridge {

// Reads the everyday messages from the extension (`tap`, `translated`, `hello`) straight from
// their bytes, without building a JSON document. It answers only for texts that lie wholly inside
// a plain subset of JSON where the outcome is plain to see: one flat object; strings of printable
// ASCII without escapes; integers of at most 18 digits and decimals without an exponent; true,
// false and null; no member that matters named twice. Its answer then equals
// BridgeMessage::decode of the same bytes. Anything else (another kind, nesting, escapes,
// non-ASCII bytes, exponents, a repeated member, any doubt) gives nothing: the caller takes the
// general path. Pure and thread-safe.
//
// The outer optional tells whether it answered; the inner one is decode's result.
std::optional<std::optional<BridgeMessage>> decodeDirectly(std::string_view bytes);

}  // namespace browser_bridge
