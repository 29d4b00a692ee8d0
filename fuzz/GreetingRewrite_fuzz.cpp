// Messages from the extension on their way to the application: whatever the bytes, the relay
// forwards at most one line, exactly the texts the full parser reads as an object with a string
// "t" go (raw NUL bytes, nesting past the limit and numbers a double cannot hold included), a
// forwarded message is still the JSON text it was, and a greeting goes only rewritten, carrying the
// relay's browser and origin in canonical form.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "browser_bridge/BridgeMessage.hpp"
#include "helper/NativeHostRelay.hpp"
#include "wire/Framing.hpp"
#include "wire/Json.hpp"

using namespace browser_bridge;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks what the relay knows; the rest is the payload.
  const std::optional<std::string> browser =
      (data[0] & 1) ? std::optional<std::string>("com.example.B/\"\xC3\xA9") : std::nullopt;
  const std::optional<std::string> origin =
      (data[0] & 2) ? std::optional<std::string>("chrome-extension://abc/") : std::nullopt;
  const std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);

  const auto forward = NativeHostRelay::prepare(payload, browser, origin);
  // Exactly the objects with a string "t" go, as the parsed document sees them; a greeting only
  // when it can be written again with the relay's browser and origin.
  // A number that a double cannot hold leaves its member absent, not the message unreadable.
  const auto parsed = json::parseMessage(payload);
  const nlohmann::json* type = nullptr;
  if (parsed && parsed->is_object()) {
    if (const auto member = parsed->find("t"); member != parsed->end()) type = &*member;
  }
  const bool typed = type != nullptr && type->is_string();
  const bool greeting = typed && type->get_ref<const std::string&>() == Hello::kind;
  bool rewritable = false;
  // A greeting is written again from the text as received, which must parse as it is.
  if (auto exact = greeting ? json::parse(payload) : std::nullopt) {
    if (browser) (*exact)["browser"] = *browser;
    if (origin) (*exact)["origin"] = *origin;
    rewritable = json::writeCompact(*exact).has_value();
  }
  check(forward.has_value() == (typed && (!greeting || rewritable)));
  if (!forward) return 0;
  check(forward->isGreeting == greeting);
  const std::string& bytes = forward->bytes;

  // One message is one line: the application's decoder finds exactly it (a final CR aside).
  check(bytes.find('\n') == std::string::npos);
  LineDecoder decoder(ChromeFraming::maxMessageBytes);
  const auto lines = decoder.push(LineFraming::frame(bytes));
  check(lines.has_value() && lines->size() == 1);
  check((*lines)[0] == bytes || (*lines)[0] + "\r" == bytes);

  // Still one JSON object with a string "t".
  const auto value = json::parseMessage(bytes);
  check(value && value->is_object() && value->contains("t") && (*value)["t"].is_string());

  std::string asReceived(payload);
  std::replace(asReceived.begin(), asReceived.end(), '\n', ' ');
  if (!forward->isGreeting) {
    check(bytes == asReceived);  // byte for byte
    return 0;
  }
  check((*value)["t"] == "hello");
  if (browser) check((*value)["browser"] == *browser);
  if (origin) check((*value)["origin"] == *origin);
  check(json::writeCompact(*value) == bytes);  // canonical: writing it again changes nothing
  return 0;
}
