// Runs the Safari handler on arbitrary requests against arbitrary account files. The input is
// split at its first zero byte: the part before is the request (parsed as JSON; its first byte
// decides whether the value is the message or the whole user info), the rest is the account file.
// Every request must be completed exactly once with one of the three replies, the token must be
// exactly what the account file holds, and asking for the message directly must give the same
// reply.
#include <any>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "safari/SafariWebExtensionHandler.hpp"
#include "wire/Json.hpp"

namespace {

using namespace browser_bridge;

// A container holding one account file, all in memory; or no container at all.
class MemoryFiles final : public FileManager {
 public:
  MemoryFiles(std::string_view account, bool hasContainer)
      : account_(account), hasContainer_(hasContainer) {}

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
    if (!hasContainer_) return std::nullopt;
    return std::filesystem::path("/container");
  }

 private:
  std::string_view account_;
  bool hasContainer_;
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

  // The request's first byte: bit 0 picks the message or the whole user info, bit 3 gives the
  // context a completion to call. Three values shape the request otherwise: 0xFF hands the
  // handler no item, 0xFE an item of another type, 0xFD leaves it without the app group
  // container.
  const unsigned selector = request.empty() ? 0 : static_cast<unsigned char>(request[0]);
  ExtensionItem item;
  const auto value = json::parse(request.empty() ? request : request.substr(1));
  const bool userInfo = selector & 1;
  if (userInfo) {
    item.userInfo = value;
  } else {
    item.userInfo = PropertyList{{"message", value.value_or(nullptr)}};
  }
  std::vector<std::any> inputs;
  if (selector == 0xFE) {
    inputs.emplace_back(std::string("not an extension item"));
  } else if (selector != 0xFF) {
    inputs.emplace_back(std::move(item));
  }
  const bool asked = selector != 0xFF && selector != 0xFE;

  const bool hasContainer = selector != 0xFD;
  MemoryFiles files(account, hasContainer);
  CountingWorkspace workspace;
  SafariWebExtensionHandler handler(files, workspace);
  int completions = 0;
  ExtensionContext::Completion onComplete;
  if (selector & 8) {
    onComplete = [&completions](const std::vector<ExtensionItem>&) { ++completions; };
  }
  ExtensionContext context(std::move(inputs), std::move(onComplete));
  handler.beginRequest(context);

  if (context.completeRequestCalls() != 1) std::abort();
  if (completions != ((selector & 8) ? 1 : 0)) std::abort();
  // A request is completed only once.
  if (context.completeRequest({}) || completions > 1) std::abort();
  const auto& items = *context.returnedItems();
  if (items.size() != 1 || !items[0].userInfo || items[0].userInfo->size() != 1) std::abort();
  const PropertyList& reply = items[0].userInfo->at("message");
  if (!reply.is_object() || reply.size() != 1 || !json::writeCompact(reply)) std::abort();

  if (const auto token = reply.find("token"); token != reply.end()) {
    // The handler reads no account file past its size limit.
    const bool readable =
        hasContainer && account.size() <= SafariWebExtensionHandler::maxAccountFileBytes;
    const auto expected =
        readable ? SafariWebExtensionHandler::tokenFromAccountFile(account) : std::nullopt;
    if (expected ? *token != *expected : !token->is_null()) std::abort();
    if (expected && expected->empty()) std::abort();
  } else if (reply.contains("ok")) {
    if (reply.at("ok") != true || workspace.opened != 1) std::abort();
  } else if (reply.value("error", "") != "unknown message" || workspace.opened != 0) {
    std::abort();
  }
  // Without a message the answer is the error; asked directly for the same message, the handler
  // answers the same.
  if (!asked && !reply.contains("error")) std::abort();
  if (asked && !userInfo && handler.reply(value) != reply) std::abort();
  return 0;
}
