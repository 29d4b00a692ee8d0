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
#include "wire/Json.hpp"

namespace {

std::vector<std::string> fromDocument(std::string_view text) {
  const auto value = browser_bridge::json::parse(text);
  if (!value || !value->is_object()) return {};
  const auto extensions = value->find("extensions");
  if (extensions == value->end() || !extensions->is_object()) return {};
  const auto settings = extensions->find("settings");
  if (settings == extensions->end() || !settings->is_object()) return {};
  std::vector<std::string> ids;
  for (const auto& [id, entry] : settings->items()) {
    if (entry.is_object()) ids.push_back(id);
  }
  return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (browser_bridge::ExtensionPresence::recordedExtensions(input) != fromDocument(input)) {
    std::abort();
  }
  return 0;
}
