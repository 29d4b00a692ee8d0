#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "browser_bridge/BrowserCatalog.hpp"
#include "browser_bridge/Bytes.hpp"
#include "browser_bridge/FileManager.hpp"
#include "browser_bridge/Log.hpp"
#include "browser_bridge/Platform.hpp"

namespace browser_bridge {

// The copies of the helper in sandboxed browsers' folders (BrowserInstall::helperCopy): a
// sandbox cannot start a program outside itself, so the installer places the helper's bytes
// there. The package manager updates only the installed helper, never a copy in a home folder,
// so whoever knows the installed helper (the installer, doctor, the service when it starts)
// brings the copies back to its bytes.
namespace HelperCopies {

// The helper's bytes, read once when first needed, and the copies placed from them: regular
// files (a sandbox cannot follow a link out of itself), executable, rewritten only when they
// differ. The copy's folder belongs to the sandbox, so everything there goes through the file
// manager's *Below calls.
class Source {
 public:
  Source(std::filesystem::path helper, FileManager& fileManager)
      : helper_(std::move(helper)), fileManager_(fileManager) {}

  const std::filesystem::path& helper() const { return helper_; }

  // Whether the copy for `install` had to be written, or why it could not be.
  std::expected<bool, std::string> place(const BrowserInstall& install);

 private:
  const std::filesystem::path helper_;
  FileManager& fileManager_;
  bool read_ = false;
  std::optional<Bytes> bytes_;
};

// What refresh() did with one copy.
struct Refreshed {
  enum class Kind { current, replaced, failed };

  BrowserKind browser;
  BrowserInstall install;
  std::filesystem::path copy;
  Kind kind = Kind::current;
  std::string message;  // for `failed`: why the copy could not be brought up to date

  bool operator==(const Refreshed&) const = default;
};

// Brings every copy that is there up to date with the helper at `helper`: for each sandboxed
// install of `browsers` under `applicationSupport` (one row a copy, in their order) where
// something is at the copy's place, the copy is `current` when it holds the helper's bytes and
// is executable, else replaced atomically (`replaced`), or the row says why not (`failed`).
// An install without a copy gets none: placing the first one is the installer's (and the user's)
// choice. The copy's folder is reached as the installer reaches it, never through a link: a
// link planted at the copy's place, or on the way to it, fails the row and stays, and nothing is
// written outside the sandbox's folder. Temporary files that an interrupted write left there are
// the installer's to clear (and doctor's to show). Blocking; never throws (beyond
// std::bad_alloc).
std::vector<Refreshed> refresh(const std::filesystem::path& helper,
                               const std::filesystem::path& applicationSupport,
                               std::span<const BrowserKind> browsers, FileManager& fileManager);

// refresh() for the service as it starts: the helper installed with the running program
// (BridgePaths::installedHelper; nothing is done when there is none), every catalog browser, the
// user's own folders. Logs each copy
// replaced ("bridge helper copy replaced at <path>") and each that could not be ("bridge helper
// copy failed at <path>: <reason>", at error level).
void refreshInstalled(const Logger& log);

}  // namespace HelperCopies

}  // namespace browser_bridge
