// Runs the Safari handler on arbitrary requests against arbitrary account files. The input is
// split at its first zero byte: the part before is the request (parsed as JSON; its first byte
// decides whether the value is the message or the whole user info), the rest is the account file.
// Every request must be completed exactly once with one of the three replies, the token must be
// exactly what the account file holds, and asking for the message directly must give the same
// reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "browser_bridge/Json.hpp"
#include "browser_bridge/SafariWebExtensionHandler.hpp"

namespace {

using namespace browser_bridge;

// A container holding one account file, all in memory.
class MemoryFiles final : public FileManager {
 public:
  explicit MemoryFiles(std::string_view account) : account_(account) {}

  bool fileExists(const std::filesystem::path&, bool*) const override { return false; }
  std::optional<Bytes> contents(const std::filesystem::path& path,
                                std::size_t maxBytes) const override {
    if (path != std::filesystem::path("/container/safari-account.json")) std::abort();
    if (account_.size() > maxBytes) return std::nullopt;
    return Bytes(account_);
  }
  std::expected<std::vector<std::string>, FileError> contentsOfDirectory(
      const std::filesystem::path&) const override {
    std::abort();
  }
  std::expected<void, FileError> createDirectory(const std::filesystem::path&, bool,
                                                 mode_t) override {
    std::abort();
  }
  std::expected<void, FileError> writeAtomically(const std::filesystem::path&, std::string_view,
                                                 mode_t) override {
    std::abort();
  }
  std::filesystem::path applicationSupportDirectory() const override { std::abort(); }
  std::optional<std::filesystem::path> containerURL(std::string_view group) const override {
    if (group != "KT3W8NZR5V.ai.omrik.velto") std::abort();
    return std::filesystem::path("/container");
  }

 private:
  std::string_view account_;
};

class CountingWorkspace final : public Workspace {
 public:
  bool open(const Url& url) override {
    if (url.absoluteString != "velto://sign-in") std::abort();
    ++opened;
    return opened % 2 == 0;
  }
  int opened = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\0');
  const std::string_view request = input.substr(0, split);
  const std::string_view account =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  ExtensionItem item;
  const auto value = json::parse(request.empty() ? request : request.substr(1));
  const bool userInfo = !request.empty() && (request[0] & 1);
  if (userInfo) {
    item.userInfo = value;
  } else {
    item.userInfo = PropertyList{{"message", value.value_or(nullptr)}};
  }

  MemoryFiles files(account);
  CountingWorkspace workspace;
  SafariWebExtensionHandler handler(files, workspace);
  ExtensionContext context({std::move(item)});
  handler.beginRequest(context);

  if (context.completeRequestCalls() != 1) std::abort();
  const auto& items = *context.returnedItems();
  if (items.size() != 1 || !items[0].userInfo || items[0].userInfo->size() != 1) std::abort();
  const PropertyList& reply = items[0].userInfo->at("message");
  if (!reply.is_object() || reply.size() != 1 || !json::writeCompact(reply)) std::abort();

  if (const auto token = reply.find("token"); token != reply.end()) {
    const auto expected = SafariWebExtensionHandler::tokenFromAccountFile(account);
    if (expected ? *token != *expected : !token->is_null()) std::abort();
    if (expected && expected->empty()) std::abort();
  } else if (reply.contains("ok")) {
    if (reply.at("ok") != true || workspace.opened != 1) std::abort();
  } else if (reply.value("error", "") != "unknown message" || workspace.opened != 0) {
    std::abort();
  }
  // Asked directly for the same message, the handler answers the same.
  if (!userInfo && handler.reply(value) != reply) std::abort();
  return 0;
}
