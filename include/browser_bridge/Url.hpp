#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace browser_bridge {

// A URL text that a strict RFC 3986 parser (liburiparser) accepted, with the parts the bridge
// looks at. A plain value; the parts are copies, so it does not refer to the text it came from.
struct Url {
  // The text exactly as given to `parse`.
  std::string absoluteString;
  // The scheme as written ("chrome-extension"), or nothing for a relative reference ("abc").
  std::optional<std::string> scheme;
  // The host as written (without the brackets of an IP literal), or nothing when the URL has no
  // authority or an empty host ("file:///x").
  std::optional<std::string> host;
  // The fragment without its "#", or nothing when there is none.
  std::optional<std::string> fragment;

  // Parses `text` as a URI reference. Gives nothing when the parser rejects it (spaces, stray
  // characters, a bad percent escape, an embedded zero byte). Never throws beyond std::bad_alloc.
  // Pure; safe on any thread.
  static std::optional<Url> parse(std::string_view text);

  bool operator==(const Url&) const = default;
};

}  // namespace browser_bridge
