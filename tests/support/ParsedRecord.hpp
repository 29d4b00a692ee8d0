#pragma once

// The reference the presence scan's streaming pass over a record file (Preferences, Secure
// Preferences) is held to, by its test and its fuzz target alike.

#include <string>
#include <string_view>
#include <vector>

#include "wire/Json.hpp"

namespace browser_bridge::testing {

// What the scan would find in a record file read as a document: the keys of extensions.settings
// whose values are objects, in the document's (ascending) key order.
inline std::vector<std::string> keysOfParsedDocument(std::string_view text) {
  const auto value = json::parse(text);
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

}  // namespace browser_bridge::testing
