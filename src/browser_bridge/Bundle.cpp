#include "browser_bridge/Bundle.hpp"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

namespace browser_bridge {
namespace {

// Info.plist files are a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t kMaxPlistBytes = 16u << 20;

struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxPlistBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<std::string> bundleIdentifier(const std::filesystem::path& bundle) {
  const auto bytes = readSmallFile(bundle / "Contents" / "Info.plist");
  if (!bytes || bytes->empty()) return std::nullopt;

  const auto length = static_cast<std::uint32_t>(bytes->size());
  plist_t raw = nullptr;
  if (plist_is_binary(bytes->data(), length)) {
    plist_from_bin(bytes->data(), length, &raw);
  } else {
    plist_from_xml(bytes->data(), length, &raw);
  }
  const PlistPtr root(raw);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;

  plist_t item = plist_dict_get_item(root.get(), "CFBundleIdentifier");
  if (item == nullptr || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  plist_get_string_val(item, &value);
  if (value == nullptr) return std::nullopt;
  std::string identifier(value);
  std::free(value);
  return identifier;
}

}  // namespace browser_bridge
