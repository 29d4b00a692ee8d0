// Differential: wherever the direct reading of a message answers, its answer equals that of the
// general decoder on the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wire/DirectDecode.hpp"

using namespace browser_bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto direct = decodeDirectly(bytes);
  if (direct && *direct != BridgeMessage::decode(bytes)) std::abort();
  return 0;
}
