#include "browser_bridge/BridgePaths.hpp"

#include <unistd.h>

#include "browser_bridge/Platform.hpp"
#include "platform/System.hpp"

namespace browser_bridge {

std::filesystem::path BridgePaths::defaultSocketPath() {
  return Platform::current().defaultSocketPath();
}

std::filesystem::path BridgePaths::helper(const std::filesystem::path& app) {
  return app / "Contents" / "Helpers" / "VeltoBridge";
}

std::filesystem::path BridgePaths::installedHelper() {
  namespace fs = std::filesystem;
  const auto self = platform::executablePath(::getpid());
  std::error_code error;
  const fs::path folder = self ? fs::path(*self).parent_path() : fs::current_path(error);
  const fs::path built = folder / "VeltoBridge";
  // BB_HELPER_FROM_BIN: the install rules' helper relative to their program folder, as
  // ../libexec/browser-bridge/VeltoBridge (no path of the build machine is compiled in).
  if (::access(built.c_str(), X_OK) != 0) {
    const fs::path installed = (folder / BB_HELPER_FROM_BIN).lexically_normal();
    if (::access(installed.c_str(), X_OK) == 0) return installed;
  }
  return built;
}

}  // namespace browser_bridge
