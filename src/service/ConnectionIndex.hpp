#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "browser_bridge/BrowserCatalog.hpp"

namespace browser_bridge {

// Which connections belong to which application, kept beside the registry so that a question
// ("is any greeted connection of this application open?", "which ones?") costs the same with ten
// thousand connections as with ten, and never copies a connection.
//
// A connection belongs to the application B when its browser equals B ignoring case, or its
// browser's catalog entry matches B (an installed web app of that browser), or it named no
// browser and B is a catalog browser. A connection that named no browser and is pinned to none
// (a sandbox that is no catalog browser) belongs to nothing. Not thread-safe.
class ConnectionIndex {
 public:
  using ConnectionID = std::int64_t;

  // Adds `id` with the browser it speaks for (`browser`, absent when it named none) and whether
  // an absent browser means every catalog browser (`speaksForAny`). Replaces an earlier entry.
  void insert(ConnectionID id, const std::optional<std::string>& browser, bool speaksForAny);
  void erase(ConnectionID id);

  // Whether some connection belongs to `bundleID` (none for an absent one).
  bool any(std::optional<std::string_view> bundleID) const;
  // The connections that belong to `bundleID`, in ascending order.
  std::vector<ConnectionID> of(std::optional<std::string_view> bundleID) const;

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::optional<std::u32string> folded;  // the browser, case folded
    const BrowserKind* kind = nullptr;     // its catalog entry
    bool speaksForAny = false;
  };

  std::unordered_map<ConnectionID, Entry> entries_;
  std::unordered_map<std::u32string, std::set<ConnectionID>> byBrowser_;
  std::unordered_map<const BrowserKind*, std::set<ConnectionID>> byKind_;
  std::set<ConnectionID> forAny_;
};

}  // namespace browser_bridge
