#pragma once

#include <string>
#include <string_view>

namespace browser_bridge::platform {

// `text` with its case folded the way BrowserKind::matches folds it: each code point by its full
// lower-case mapping (the catalog's table); a byte of a malformed sequence stands for itself (as a
// value above the Unicode range). Two bundle identifiers are equal
// ignoring case exactly when their folded forms are equal, so the result can key a hash map.
std::u32string caseFolded(std::string_view text);

}  // namespace browser_bridge::platform
