#include "wire/GreetingRewrite.hpp"

#include <utility>

#include "wire/Json.hpp"

namespace browser_bridge {

std::optional<Bytes> rewriteGreeting(std::string_view payload,
                                     const std::optional<std::string>& browser,
                                     const std::optional<std::string>& origin) {
  auto value = json::parse(payload);
  if (!value || !value->is_object()) return std::nullopt;
  if (browser) (*value)["browser"] = *browser;
  if (origin) (*value)["origin"] = *origin;
  return json::writeCompact(*value);
}

}  // namespace browser_bridge
