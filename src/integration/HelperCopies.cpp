#include "integration/HelperCopies.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "browser_bridge/BridgePaths.hpp"

namespace browser_bridge::HelperCopies {
namespace {

// The helper is a few megabytes; anything far larger is not it.
constexpr std::size_t kMaxHelperBytes = 256u << 20;

}  // namespace

std::expected<bool, std::string> Source::place(const BrowserInstall& install) {
  if (!read_) {
    bytes_ = fileManager_.contents(helper_, kMaxHelperBytes);
    read_ = true;
  }
  if (!bytes_) {
    return std::unexpected("Could not read the helper \xE2\x80\x9C" + helper_.string() +
                           "\xE2\x80\x9D, so no copy of it can be placed where the sandboxed "
                           "browser can start it.");
  }
  const auto root = install.trustedRoot();
  const auto copy = install.helperCopy();
  bool executable = false;
  // A copy larger than the helper differs and is not read: the file manager judges it by its
  // size first.
  if (fileManager_.contentsBelow(root, copy, bytes_->size(), &executable) == bytes_ && executable) {
    return false;
  }
  if (auto created = fileManager_.createDirectoryBelow(root, copy.parent_path()); !created) {
    return std::unexpected(created.error().localizedDescription());
  }
  if (auto written = fileManager_.writeAtomicallyBelow(root, copy, *bytes_, 0755); !written) {
    return std::unexpected(written.error().localizedDescription());
  }
  return true;
}

std::vector<Refreshed> refresh(const std::filesystem::path& helper,
                               const std::filesystem::path& applicationSupport,
                               std::span<const BrowserKind> browsers, FileManager& fileManager) {
  Source source(helper, fileManager);
  const Platform& platform = Platform::current();
  std::vector<Refreshed> rows;
  for (const BrowserKind& browser : browsers) {
    for (const BrowserInstall& install : platform.installs(browser, applicationSupport)) {
      if (!install.sandboxed()) continue;
      const auto copy = install.helperCopy();
      // Two browsers of one sandbox share its copy.
      if (std::any_of(rows.begin(), rows.end(),
                      [&](const Refreshed& row) { return row.copy == copy; })) {
        continue;
      }
      // Only whether anything is there: a link on the way may lead this look elsewhere, but
      // every read and write below goes through the confined walk, which refuses it.
      struct stat info{};
      if (::lstat(copy.c_str(), &info) != 0) continue;
      Refreshed row{browser, install, copy, Refreshed::Kind::current, {}};
      if (auto placed = source.place(install); !placed) {
        row.kind = Refreshed::Kind::failed;
        row.message = std::move(placed.error());
      } else if (*placed) {
        row.kind = Refreshed::Kind::replaced;
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

void refreshInstalled(const Logger& log) {
  // A program installed without the helper has none for the copies to follow.
  const auto helper = BridgePaths::installedHelper();
  struct stat info{};
  if (::stat(helper.c_str(), &info) != 0) return;
  const auto rows = refresh(helper, BrowserCatalog::applicationSupport(), BrowserCatalog::all(),
                            FileManager::defaultManager());
  for (const auto& row : rows) {
    if (row.kind == Refreshed::Kind::replaced) {
      log.info("bridge helper copy replaced at " + row.copy.string());
    } else if (row.kind == Refreshed::Kind::failed) {
      log.error("bridge helper copy failed at " + row.copy.string() + ": " + row.message);
    }
  }
}

}  // namespace browser_bridge::HelperCopies
