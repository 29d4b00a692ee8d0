// Choosing the platform layout in force.

#include "browser_bridge/Platform.hpp"

#include <atomic>
#include <cstdlib>

#include "platform/Layouts.hpp"

namespace browser_bridge {
namespace {

// Null until select() or the first current(); then the layout in force.
std::atomic<const Platform*> selected{nullptr};

}  // namespace

std::filesystem::path BrowserInstall::trustedRoot() const {
  switch (kind) {
    case Kind::none:
      return {};
    case Kind::flatpak:
      return appFolder;
    case Kind::snap:
      // appFolder is ~/snap/<name>/common; "common" is the sandbox's own entry.
      return appFolder.parent_path();
  }
  // The switch has no default, so a kind without a case of its own ends here with an empty path.
  return {};
}

std::filesystem::path BrowserInstall::helperCopy() const {
  if (appFolder.empty()) return {};
  return appFolder / "velto" / "VeltoBridge";
}

std::filesystem::path BrowserInstall::socketLink() const {
  if (runtimeFolder.empty()) return {};
  return runtimeFolder / "velto" / "browser.sock";
}

// Tests the path both as written and with links resolved; either one lying below a sandbox folder
// is enough. For the folder /h/snap, /h/snap/a/b gives "a/b" and counts, /h/other gives "../other"
// and does not, and the folder itself gives "." and does not.
bool Platform::isInsideSandboxFolder(const std::filesystem::path& path) const {
  std::error_code error;
  // On failure this yields an empty path, which the loop skips, so the path as written still
  // decides.
  const auto resolved = std::filesystem::weakly_canonical(path, error);
  for (const auto& folder : sandboxFolders()) {
    for (const auto& candidate : {path.lexically_normal(), resolved}) {
      if (candidate.empty()) continue;
      const auto relative = candidate.lexically_relative(folder.lexically_normal());
      if (!relative.empty() && *relative.begin() != ".." && *relative.begin() != ".") return true;
    }
  }
  return false;
}

const Platform& Platform::of(PlatformLayout layout) {
  return layout == PlatformLayout::macos ? platform::macosLayout() : platform::linuxLayout();
}

const Platform& Platform::current() {
  if (const Platform* chosen = selected.load(std::memory_order_acquire)) return *chosen;
  // An unknown name falls back to the default; programs that can speak report it themselves.
  const Platform* fromEnvironment =
      &of(layoutFromEnvironment().value_or(PlatformLayout::linuxDesktop));
  const Platform* expected = nullptr;
  // Stores only over null: if select() or another thread got in first, its choice stays and the
  // reload below returns it. Later changes to the environment variable have no effect.
  selected.compare_exchange_strong(expected, fromEnvironment, std::memory_order_acq_rel);
  return *selected.load(std::memory_order_acquire);
}

// Replaces an earlier choice too, but a reference already obtained from current() still names the
// previous layout.
void Platform::select(PlatformLayout layout) {
  selected.store(&of(layout), std::memory_order_release);
}

std::optional<PlatformLayout> Platform::layoutNamed(std::string_view name) {
  if (name == "linux") return PlatformLayout::linuxDesktop;
  if (name == "macos") return PlatformLayout::macos;
  return std::nullopt;
}

std::string_view Platform::nameOf(PlatformLayout layout) {
  return layout == PlatformLayout::macos ? "macos" : "linux";
}

// Unset and empty both mean the default; nullopt is left for a name that layoutNamed does not
// know, such as "Linux", since matching is case-sensitive.
std::optional<PlatformLayout> Platform::layoutFromEnvironment() {
  const char* value = std::getenv("VELTO_PLATFORM_LAYOUT");
  if (value == nullptr || *value == '\0') return PlatformLayout::linuxDesktop;
  return layoutNamed(value);
}

}  // namespace browser_bridge
