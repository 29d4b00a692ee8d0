#pragma once

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "support/TempDir.hpp"

namespace browser_bridge::testing {

// Every entry under `root` except the sandboxes' own folders, which they may change at will, as
// "<relative path> <type> <permissions> <bytes or link target>" lines.
inline std::string outsideSandboxes(const std::filesystem::path& root) {
  std::map<std::filesystem::path, std::string> entries;
  const auto sandboxed = [](const std::filesystem::path& relative) {
    const std::string text = relative.generic_string();
    return text.starts_with(".var/app/") || text.starts_with("snap/") ||
           text.starts_with("run/app/") || text.starts_with("run/snap.");
  };
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::filesystem::path relative = it->path().lexically_relative(root);
    if (sandboxed(relative)) {
      it.disable_recursion_pending();
      continue;
    }
    const auto status = it->symlink_status();
    std::ostringstream entry;
    entry << std::oct << static_cast<unsigned>(status.permissions()) << ' ';
    if (std::filesystem::is_symlink(status)) {
      entry << "link -> " << std::filesystem::read_symlink(it->path()).string();
    } else if (std::filesystem::is_regular_file(status)) {
      entry << "file " << readFile(it->path());
    } else if (std::filesystem::is_directory(status)) {
      entry << "folder";
    } else {
      entry << "other";
    }
    entries.emplace(relative, entry.str());
  }
  std::string text;
  for (const auto& [path, entry] : entries) text += path.string() + " " + entry + "\n";
  return text;
}

}  // namespace browser_bridge::testing
