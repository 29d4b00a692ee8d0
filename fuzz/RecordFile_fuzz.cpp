// Reads arbitrary bytes as a profile's record file (Preferences, Secure Preferences) with the
// presence scan's streaming pass, and checks it against the document it stands for: the keys of
// extensions.settings whose values are objects, as json::parse and a look-up give them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "browser_bridge/ExtensionPresence.hpp"
#include "support/ParsedRecord.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (browser_bridge::ExtensionPresence::recordedExtensions(input) !=
      browser_bridge::testing::keysOfParsedDocument(input)) {
    std::abort();
  }
  return 0;
}
