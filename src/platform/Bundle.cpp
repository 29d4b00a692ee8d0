#include "platform/Bundle.hpp"

#include <dlfcn.h>
#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

namespace browser_bridge {
namespace {

// Info.plist files are a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t kMaxPlistBytes = 16u << 20;

// libplist is loaded when the first bundle is read, not linked: only the Mac layout reads bundles,
// and the helper must start without any library beyond the C and C++ run-time ones (a copy of it
// runs inside Flatpak sandboxes, whose runtimes have no libplist). The functions are typed from
// the headers the library was built with, and the file loaded is the one those headers belong to.
struct Plist {
  decltype(&::plist_is_binary) isBinary = nullptr;
  decltype(&::plist_from_bin) fromBin = nullptr;
  decltype(&::plist_from_xml) fromXml = nullptr;
  decltype(&::plist_free) free = nullptr;
  decltype(&::plist_get_node_type) nodeType = nullptr;
  decltype(&::plist_dict_get_item) dictItem = nullptr;
  decltype(&::plist_get_string_val) stringValue = nullptr;

  // The loaded library, or null when it cannot be loaded; loaded once, kept for the process.
  static const Plist* get() {
    static const std::optional<Plist> loaded = load();
    return loaded ? &*loaded : nullptr;
  }

 private:
  template <typename Function>
  static bool bind(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(library, name));
    return function != nullptr;
  }

  static std::optional<Plist> load() {
    void* library = ::dlopen(BB_PLIST_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return std::nullopt;
    Plist plist;
    if (bind(library, "plist_is_binary", plist.isBinary) &&
        bind(library, "plist_from_bin", plist.fromBin) &&
        bind(library, "plist_from_xml", plist.fromXml) && bind(library, "plist_free", plist.free) &&
        bind(library, "plist_get_node_type", plist.nodeType) &&
        bind(library, "plist_dict_get_item", plist.dictItem) &&
        bind(library, "plist_get_string_val", plist.stringValue)) {
      return plist;
    }
    ::dlclose(library);
    return std::nullopt;
  }
};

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

  const Plist* plist = Plist::get();
  if (plist == nullptr) return std::nullopt;

  const auto length = static_cast<std::uint32_t>(bytes->size());
  plist_t raw = nullptr;
  if (plist->isBinary(bytes->data(), length)) {
    plist->fromBin(bytes->data(), length, &raw);
  } else {
    plist->fromXml(bytes->data(), length, &raw);
  }
  const auto freeNode = [plist](plist_t node) { plist->free(node); };
  const std::unique_ptr<void, decltype(freeNode)> root(raw, freeNode);
  if (!root || plist->nodeType(root.get()) != PLIST_DICT) return std::nullopt;

  plist_t item = plist->dictItem(root.get(), "CFBundleIdentifier");
  if (item == nullptr || plist->nodeType(item) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  plist->stringValue(item, &value);
  if (value == nullptr) return std::nullopt;
  std::string identifier(value);
  std::free(value);
  return identifier;
}

std::optional<std::string> outermostAppBundleID(const std::filesystem::path& executablePath) {
  std::error_code ec;
  const auto path =
      executablePath.is_absolute() ? executablePath : std::filesystem::absolute(executablePath, ec);
  if (ec) return std::nullopt;
  std::vector<std::filesystem::path> components;
  for (const auto& component : path) {
    if (!component.empty()) components.push_back(component);
  }
  if (components.size() < 2) return std::nullopt;
  std::filesystem::path location;
  for (const auto& component : components) {
    location /= component;
    if (component.native().ends_with(".app")) return bundleIdentifier(location);
  }
  return std::nullopt;
}

}  // namespace browser_bridge
