#pragma once

#include <string>
#include <string_view>

namespace browser_bridge {

// `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD (one per maximal subpart).
// Paths and arguments from the operating system may hold any bytes; texts the bridge logs and
// sends must be UTF-8.
std::string repairedUtf8(std::string_view bytes);

}  // namespace browser_bridge
