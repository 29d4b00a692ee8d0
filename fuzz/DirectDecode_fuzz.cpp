// Differential: decodeDirectly gives BridgeMessage::decode's answer on the same bytes, whichever
// path it takes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wire/DirectDecode.hpp"

using namespace browser_bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (decodeDirectly(bytes) != BridgeMessage::decode(bytes)) std::abort();
  return 0;
}
