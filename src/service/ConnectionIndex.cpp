#include "service/ConnectionIndex.hpp"

#include <utility>

#include "platform/CaseFolding.hpp"

namespace browser_bridge {

void ConnectionIndex::insert(ConnectionID id, const std::optional<std::string>& browser,
                             bool speaksForAny) {
  erase(id);
  Entry entry;
  if (browser) {
    entry.folded = platform::caseFolded(*browser);
    entry.kind = BrowserCatalog::browser(*browser);
    byBrowser_[*entry.folded].insert(id);
    if (entry.kind != nullptr) byKind_[entry.kind].insert(id);
  } else if (speaksForAny) {
    entry.speaksForAny = true;
    forAny_.insert(id);
  }
  entries_.emplace(id, std::move(entry));
}

void ConnectionIndex::erase(ConnectionID id) {
  const auto found = entries_.find(id);
  if (found == entries_.end()) return;
  const Entry& entry = found->second;
  if (entry.folded) {
    const auto bucket = byBrowser_.find(*entry.folded);
    bucket->second.erase(id);
    if (bucket->second.empty()) byBrowser_.erase(bucket);
  }
  if (entry.kind != nullptr) {
    const auto bucket = byKind_.find(entry.kind);
    bucket->second.erase(id);
    if (bucket->second.empty()) byKind_.erase(bucket);
  }
  if (entry.speaksForAny) forAny_.erase(id);
  entries_.erase(found);
}

bool ConnectionIndex::any(std::optional<std::string_view> bundleID) const {
  if (!bundleID || entries_.empty()) return false;
  if (!forAny_.empty() && BrowserCatalog::browser(bundleID) != nullptr) return true;
  for (const auto& [kind, ids] : byKind_) {
    if (kind->matches(*bundleID)) return true;
  }
  return byBrowser_.contains(platform::caseFolded(*bundleID));
}

std::vector<ConnectionIndex::ConnectionID> ConnectionIndex::of(std::optional<std::string_view> bundleID) const {
  if (!bundleID || entries_.empty()) return {};
  std::set<ConnectionID> found;
  if (!forAny_.empty() && BrowserCatalog::browser(bundleID) != nullptr) {
    found.insert(forAny_.begin(), forAny_.end());
  }
  for (const auto& [kind, ids] : byKind_) {
    if (kind->matches(*bundleID)) found.insert(ids.begin(), ids.end());
  }
  if (const auto bucket = byBrowser_.find(platform::caseFolded(*bundleID));
      bucket != byBrowser_.end()) {
    found.insert(bucket->second.begin(), bucket->second.end());
  }
  return {found.begin(), found.end()};
}

}  // namespace browser_bridge
