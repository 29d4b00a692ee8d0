#pragma once

#include <optional>
#include <string_view>

#include "browser_bridge/BridgeMessage.hpp"

namespace browser_bridge {

// Which reader of JSON took the bytes.
enum class DecodePath {
  direct,   // read straight from the bytes, without building a JSON document
  general,  // parsed into a document, then decoded
};

// BridgeMessage::decode of `bytes`, exactly: the same reading rules and the same reader per kind
// (a new kind included) apply to both paths. The direct path only decides whether it may read
// the bytes itself: one object in the plain subset of plain_json::scanObject whose top-level
// members are each named once and whose top-level numbers are integers of at most 18 digits
// (which a double holds exactly). Anything else takes the general path. `path`, when given,
// tells which one answered. Pure and thread-safe.
std::optional<BridgeMessage> decodeDirectly(std::string_view bytes, DecodePath* path = nullptr);

}  // namespace browser_bridge
