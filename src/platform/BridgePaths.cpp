#include "browser_bridge/BridgePaths.hpp"

#include "browser_bridge/Platform.hpp"

namespace browser_bridge {

std::filesystem::path BridgePaths::defaultSocketPath() {
  return Platform::current().defaultSocketPath();
}

std::filesystem::path BridgePaths::helper(const std::filesystem::path& app) {
  return app / "Contents" / "Helpers" / "VeltoBridge";
}

}  // namespace browser_bridge
