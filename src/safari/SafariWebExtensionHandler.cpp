#include "safari/SafariWebExtensionHandler.hpp"

#include "wire/Json.hpp"

namespace browser_bridge {
namespace {

PropertyList errorReply() {
  return {{"error", "unknown message"}};
}

// The message of the first input item, if the request carries one in the expected place. Points
// into the context: the message is never copied, since copying a value recurses once per level
// and a message may be nested arbitrarily deep.
const PropertyList* requestMessage(const ExtensionContext& context) {
  const auto& items = context.inputItems();
  if (items.empty()) return nullptr;
  const auto* item = std::any_cast<ExtensionItem>(&items.front());
  if (item == nullptr || !item->userInfo || !item->userInfo->is_object()) return nullptr;
  const auto entry = item->userInfo->find(SFExtensionMessageKey);
  if (entry == item->userInfo->end()) return nullptr;
  return &*entry;
}

}  // namespace

ExtensionContext::ExtensionContext(std::vector<std::any> inputItems, Completion onComplete)
    : inputItems_(std::move(inputItems)), onComplete_(std::move(onComplete)) {}

bool ExtensionContext::completeRequest(std::vector<ExtensionItem> items) {
  if (++calls_ > 1) return false;
  returned_ = std::move(items);
  if (onComplete_) onComplete_(*returned_);
  return true;
}

SafariWebExtensionHandler::SafariWebExtensionHandler(const FileManager& fileManager,
                                                     Workspace& workspace)
    : fileManager_(fileManager), workspace_(workspace) {}

void SafariWebExtensionHandler::beginRequest(ExtensionContext& context) {
  PropertyList answer;
  try {
    answer = replyTo(requestMessage(context));
  } catch (const std::exception&) {
    // Nothing below is expected to throw; should it, the request is still answered.
    answer = errorReply();
  }
  ExtensionItem item;
  item.userInfo = PropertyList{{std::string(SFExtensionMessageKey), std::move(answer)}};
  context.completeRequest({std::move(item)});
}

PropertyList SafariWebExtensionHandler::reply(const std::optional<PropertyList>& message) {
  return replyTo(message ? &*message : nullptr);
}

PropertyList SafariWebExtensionHandler::replyTo(const PropertyList* message) {
  // The message must be a dictionary (text keys are all a JSON object can hold) with a text
  // "type"; everything else about it is ignored (and never copied or walked).
  if (message == nullptr || !message->is_object()) return errorReply();
  const auto type = message->find("type");
  if (type == message->end() || !type->is_string()) return errorReply();
  const auto& name = type->get_ref<const std::string&>();

  if (name == "account") {
    const auto found = token();
    return {{"token", found ? PropertyList(*found) : PropertyList(nullptr)}};
  }
  if (name == "signIn") {
    // The result of the open request is not examined: the reply is the same either way.
    if (const auto url = Url::parse(signInURL)) workspace_.open(*url);
    return {{"ok", true}};
  }
  return errorReply();
}

std::optional<std::string> SafariWebExtensionHandler::token() const {
  const auto container = fileManager_.containerURL(applicationGroup);
  if (!container) return std::nullopt;
  const auto bytes = fileManager_.contents(*container / accountFileName, maxAccountFileBytes);
  if (!bytes) return std::nullopt;
  return tokenFromAccountFile(*bytes);
}

std::optional<std::string> SafariWebExtensionHandler::tokenFromAccountFile(std::string_view bytes) {
  const auto value = json::parse(bytes);
  if (!value || !value->is_object()) return std::nullopt;
  // The file is a map from text to text; a single member of another type spoils all of it.
  for (const auto& member : value->items()) {
    if (!member.value().is_string()) return std::nullopt;
  }
  const auto found = value->find("token");
  if (found == value->end()) return std::nullopt;
  const auto& text = found->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace browser_bridge
