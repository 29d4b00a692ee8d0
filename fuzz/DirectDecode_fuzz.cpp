// Differential: decodeDirectly gives BridgeMessage::decode's answer on the same bytes, whichever
// path it takes; and the plain scanner under it (the relay's classifier runs it too) sees exactly
// the members the byte-at-a-time reference sees, at the same places, or leaves the same texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/PlainJsonReference.hpp"
#include "wire/DirectDecode.hpp"
#include "wire/PlainJson.hpp"

using namespace browser_bridge;

namespace {

bool sameView(std::string_view a, std::string_view b) {
  return a.data() == b.data() && a.size() == b.size();
}

bool scansAsTheReference(std::string_view bytes) {
  const auto expected = testing::PlainJsonReference::scan(bytes);
  std::size_t count = 0;
  bool same = true;
  const bool plain =
      plain_json::scanObject(bytes, [&](std::string_view name, const plain_json::Value& value) {
        if (!expected || count >= expected->size()) {
          same = false;
          return;
        }
        const auto& [wantedName, wanted] = (*expected)[count++];
        same = same && sameView(name, wantedName) && value.kind == wanted.kind &&
               (value.text.empty() ? wanted.text.empty() : sameView(value.text, wanted.text));
      });
  if (!plain || !expected) return plain == expected.has_value();
  return same && count == expected->size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (decodeDirectly(bytes) != BridgeMessage::decode(bytes)) std::abort();
  if (!scansAsTheReference(bytes)) std::abort();
  return 0;
}
