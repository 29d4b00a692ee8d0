#include "browser_bridge/Url.hpp"

#include <uriparser/Uri.h>

namespace browser_bridge {
namespace {

// A range of uriparser is absent when `first` is null; an empty range has first == afterLast.
std::optional<std::string> rangeText(const UriTextRangeA& range, bool emptyIsAbsent) {
  if (range.first == nullptr || range.afterLast == nullptr) return std::nullopt;
  if (range.afterLast == range.first && emptyIsAbsent) return std::nullopt;
  return std::string(range.first, range.afterLast);
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  // uriparser reads a C string; a zero byte inside the text would silently shorten it.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string owned(text);

  UriUriA uri{};
  const char* errorPosition = nullptr;
  if (uriParseSingleUriExA(&uri, owned.data(), owned.data() + owned.size(), &errorPosition) !=
      URI_SUCCESS) {
    return std::nullopt;
  }
  Url url;
  url.absoluteString = owned;
  url.scheme = rangeText(uri.scheme, true);
  url.host = rangeText(uri.hostText, true);
  url.fragment = rangeText(uri.fragment, false);
  uriFreeUriMembersA(&uri);
  return url;
}

}  // namespace browser_bridge
