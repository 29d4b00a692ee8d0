#pragma once

#include <optional>
#include <string_view>

#include "browser_bridge/BridgeMessage.hpp"

namespace browser_bridge {

// Reads a message straight from its bytes, without building a JSON document. It answers only
// for texts that lie wholly inside a plain subset of JSON where the outcome is plain to see: one
// object (arrays and objects inside it at most 32 deep); strings of printable ASCII without
// escapes; integers of at most 18 digits; true, false and null;
// no member that a message reads named twice at the top. Its answer then equals
// BridgeMessage::decode of the same bytes. Anything else (escapes, non-ASCII bytes, fractions, exponents, a
// repeated member, a top level that is no object, any doubt) gives nothing: the caller takes the
// general path. Pure and thread-safe.
//
std::optional<std::optional<BridgeMessage>> decodeDirectly(std::string_view bytes);

}  // namespace browser_bridge
