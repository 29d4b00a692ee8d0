#pragma once

#include <any>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser_bridge/FileManager.hpp"
#include "browser_bridge/Workspace.hpp"

namespace browser_bridge {

// A property-list-like value as Safari passes it between the web extension and the handler:
// text, number, boolean, null, array, or dictionary with text keys.
using PropertyList = nlohmann::json;

// The key under which an extension item's user info carries the message.
inline constexpr std::string_view SFExtensionMessageKey = "message";

// One item passed into or out of an extension request.
struct ExtensionItem {
  // The item's user-info dictionary; nothing when the item has none. A value that is not a
  // dictionary counts as none.
  std::optional<PropertyList> userInfo;
};

// One request from Safari: its input items and the once-only completion. Not thread-safe; the
// handler completes it on the thread that delivered it.
class ExtensionContext {
 public:
  using Completion = std::function<void(const std::vector<ExtensionItem>&)>;

  // `inputItems` may hold anything; the handler only understands ExtensionItem values.
  // `onComplete`, when given, receives the returned items on the first completeRequest.
  explicit ExtensionContext(std::vector<std::any> inputItems, Completion onComplete = {});

  const std::vector<std::any>& inputItems() const { return inputItems_; }

  // Ends the request with `items`. Only the first call counts: it returns true and hands the
  // items on; later calls return false and change nothing.
  bool completeRequest(std::vector<ExtensionItem> items);

  // How often completeRequest was called (1 for a correctly answered request).
  int completeRequestCalls() const { return calls_; }
  // The items of the first completeRequest, or nothing before it.
  const std::optional<std::vector<ExtensionItem>>& returnedItems() const { return returned_; }

 private:
  std::vector<std::any> inputItems_;
  Completion onComplete_;
  int calls_ = 0;
  std::optional<std::vector<ExtensionItem>> returned_;
};

// The native side of the Safari web extension. Answers {"type": "account"} with the account
// token read from the application-group container ({"token": <text or null>}), {"type":
// "signIn"} by opening "velto://sign-in" ({"ok": true}), and anything else with {"error":
// "unknown message"}. Keeps no state between requests, caches nothing, logs nothing; the token
// appears only in the reply.
class SafariWebExtensionHandler {
 public:
  static constexpr std::string_view applicationGroup = "KT3W8NZR5V.ai.omrik.velto";
  static constexpr std::string_view accountFileName = "safari-account.json";
  static constexpr std::string_view signInURL = "velto://sign-in";
  // An account file larger than this is treated as unreadable (no token).
  static constexpr std::size_t maxAccountFileBytes = 1 << 20;

  // Both references must outlive the handler.
  explicit SafariWebExtensionHandler(const FileManager& fileManager = FileManager::defaultManager(),
                                     Workspace& workspace = Workspace::shared());

  // Handles one request: reads only the first input item's message and its "type", and calls
  // `context.completeRequest` exactly once with one item whose user info maps
  // SFExtensionMessageKey to a one-member reply. Never throws (beyond std::bad_alloc).
  void beginRequest(ExtensionContext& context);

  // The reply message for a request message (the value under SFExtensionMessageKey, or nothing
  // when the request carried none). beginRequest wraps this.
  PropertyList reply(const std::optional<PropertyList>& message);

  // The token in the bytes of an account file: they must be one JSON object whose members are
  // all texts, with a non-empty "token"; anything else gives nothing.
  static std::optional<std::string> tokenFromAccountFile(std::string_view bytes);

 private:
  // reply() for the message at `message` (nothing: none); reads it in place.
  PropertyList replyTo(const PropertyList* message);

  // The token from the account file, or nothing when there is no container, no readable file,
  // no JSON object of texts in it, or no non-empty "token" member.
  std::optional<std::string> token() const;

  const FileManager& fileManager_;
  Workspace& workspace_;
};

}  // namespace browser_bridge
