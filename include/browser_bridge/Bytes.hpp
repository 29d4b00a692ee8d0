#pragma once

#include <string>

namespace browser_bridge {

// Opaque bytes as they travel through the bridge: frame payloads, socket lines, file contents.
// A std::string holds them because it owns any byte values (including 0x00) and hands them to
// the JSON parser and to write(2) without conversion.
using Bytes = std::string;

}  // namespace browser_bridge
