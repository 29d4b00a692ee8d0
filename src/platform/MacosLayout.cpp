// The macos layout: the Mac's folders and conventions, stood in for on Linux. Browser data
// folders are named as under Application Support, the socket lives there too, and a browser is
// known by the outermost application bundle its executable runs from.

#include "browser_bridge/FileManager.hpp"
#include "platform/Bundle.hpp"
#include "platform/Layouts.hpp"

namespace browser_bridge::platform {
namespace {

class MacosLayout final : public Platform {
 public:
  PlatformLayout layout() const override { return PlatformLayout::macos; }

  std::filesystem::path defaultSocketPath() const override {
    return FileManager::defaultManager().applicationSupportDirectory() / "Velto" / "browser.sock";
  }

  std::optional<std::filesystem::path> dataFolder(
      const BrowserKind& browser, const std::filesystem::path& base) const override {
    return browser.folderURL(base);
  }

  std::optional<std::string> browserForExecutable(
      const std::filesystem::path& executable) const override {
    return outermostAppBundleID(executable);
  }

  std::vector<BrowserInstall> installs(const BrowserKind& browser,
                                       const std::filesystem::path& base) const override {
    return {BrowserInstall{BrowserInstall::Kind::none, {}, browser.folderURL(base), {}, {}}};
  }

  std::optional<std::filesystem::path> nativeProgram(const BrowserKind&) const override {
    return std::nullopt;
  }
  std::vector<std::string> extensionRecordFiles() const override { return {}; }

  std::optional<std::string> sandboxedBrowser() const override { return std::nullopt; }
  std::optional<std::string> browserOfSandbox(SandboxKind, std::string_view) const override {
    return std::nullopt;
  }
  std::vector<std::filesystem::path> sandboxFolders() const override { return {}; }
  std::vector<std::filesystem::path> installFolders() const override { return {}; }
};

}  // namespace

const Platform& macosLayout() {
  static const MacosLayout layout;
  return layout;
}

}  // namespace browser_bridge::platform
