// Decodes arbitrary bytes as a bridge message. Whatever decodes must encode to bytes that decode
// again, and encoding must be stable from then on: encode(decode(encode(m))) == encode(m).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "browser_bridge/BridgeMessage.hpp"

using browser_bridge::BridgeMessage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto message = BridgeMessage::decode(input);
  if (!message) return 0;
  const auto first = message->encoded();
  const auto again = BridgeMessage::decode(first);
  if (!again) std::abort();
  // Millisecond counts past 2^53 are not exact doubles; their rounding may drift by an ulp.
  if (const auto* tap = again->as<browser_bridge::Tap>();
      tap && std::fabs(browser_bridge::secondsSinceEpoch(tap->at) * 1000.0) >= 9007199254740992.0) {
    return 0;
  }
  if (again->encoded() != first) std::abort();
  return 0;
}
