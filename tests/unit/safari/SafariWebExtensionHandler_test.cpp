/*
 * Drives SafariWebExtensionHandler with hand-built requests and checks its replies. A message
 * travels as user info inside an extension item, the handler completes the context, and the reply
 * is read back from the returned items. An "account" message answers with the token from
 * safari-account.json in the container, "signIn" opens a URL in the workspace, and the other
 * messages tried here get an error reply. The fakes for files and workspace are shared with the
 * handler, so a test can change the file or inject a failure between requests.
 */
#include "safari/SafariWebExtensionHandler.hpp"

#include <gtest/gtest.h>

#include "support/FakeFileManager.hpp"
#include "support/RecordingWorkspace.hpp"
#include "support/TempDir.hpp"
#include "wire/Json.hpp"

namespace browser_bridge {
namespace {

using testing::FakeFileManager;
using testing::RecordingWorkspace;
using testing::TempDir;

// The null token is the common answer to a missing, unreadable or unsuitable account file; it is
// an ordinary reply, distinct from kError.
constexpr std::string_view kTokenReply = R"({"token":null})";
constexpr std::string_view kError = R"({"error":"unknown message"})";
constexpr std::string_view kOk = R"({"ok":true})";

class Handler : public ::testing::Test {
 protected:
  Handler() { files.setContainer(container.path()); }

  // Runs one request carrying `inputItems` and gives the reply message as compact JSON; checks
  // that the request was completed exactly once with one item shaped as Safari expects.
  std::string run(std::vector<std::any> inputItems) {
    ExtensionContext context(std::move(inputItems));
    handler.beginRequest(context);
    EXPECT_EQ(context.completeRequestCalls(), 1);
    const auto& items = context.returnedItems();
    // EXPECT and ADD_FAILURE do not stop the function, so it returns early here rather than touch
    // an item or user info that is not there.
    if (!items || items->size() != 1 || !items->front().userInfo) {
      ADD_FAILURE() << "not one item with user info";
      return {};
    }
    const PropertyList& userInfo = *items->front().userInfo;
    EXPECT_EQ(userInfo.size(), 1u);
    const auto message = userInfo.find(SFExtensionMessageKey);
    if (message == userInfo.end()) {
      ADD_FAILURE() << "no message in " << userInfo.dump();
      return {};
    }
    EXPECT_EQ(message->size(), 1u) << "a reply has exactly one member";
    return json::writeCompact(*message).value_or("(unwritable)");
  }

  // Wraps the message the way Safari hands it over, under SFExtensionMessageKey in the first
  // item's user info.
  std::string send(const PropertyList& message) {
    return run({ExtensionItem{PropertyList{{std::string(SFExtensionMessageKey), message}}}});
  }

  // Declaration order matters: the handler is built from files and workspace, so they must come
  // before it.
  TempDir container;
  FakeFileManager files;
  RecordingWorkspace workspace;
  SafariWebExtensionHandler handler{files, workspace};
};

TEST_F(Handler, AccountRepliesWithTheTokenFromTheContainer) {
  struct Case {
    const char* label;
    std::optional<std::string> file;
    std::string reply;
  };
  const Case cases[] = {
      {"token", R"({"token":"abc.DEF-123"})", R"({"token":"abc.DEF-123"})"},
      {"empty token", R"({"token":""})", std::string(kTokenReply)},
      {"no token member", R"({"user":"me"})", std::string(kTokenReply)},
      {"no file", std::nullopt, std::string(kTokenReply)},
      {"a number member spoils the file", R"({"token":"abc","expires":1700000000})",
       std::string(kTokenReply)},
      {"a null member spoils the file", R"({"token":"abc","refresh":null})",
       std::string(kTokenReply)},
      {"a nested member spoils the file", R"({"token":"abc","user":{"id":"1"}})",
       std::string(kTokenReply)},
      {"token not a text", R"({"token":42})", std::string(kTokenReply)},
      {"further text members", R"({"user":"me@example.com","token":"t0k","plan":"pro"})",
       R"({"token":"t0k"})"},
      {"invalid JSON", R"({"token":"abc")", std::string(kTokenReply)},
      {"not an object", R"(["token","abc"])", std::string(kTokenReply)},
      {"not UTF-8", "{\"token\":\"\xFF\"}", std::string(kTokenReply)},
      {"empty file", "", std::string(kTokenReply)},
      {"spaces kept", R"({"token":"  spaced token \t"})", R"({"token":"  spaced token \t"})"},
      {"escapes", R"({"token":"a\"b\\c\u0000\u00e9/"})", R"({"token":"a\"b\\c\u0000é/"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The rows share one container, so the previous row's file must go first, or "no file" would
    // find an old one.
    std::filesystem::remove(container / "safari-account.json");
    if (c.file) container.writeFile("safari-account.json", *c.file);
    EXPECT_EQ(send({{"type", "account"}}), c.reply);
  }
  EXPECT_TRUE(workspace.opened().empty());
}

TEST_F(Handler, ReadsTheFileAfreshOnEveryRequest) {
  container.writeFile("safari-account.json", R"({"token":"first"})");
  EXPECT_EQ(send({{"type", "account"}}), R"({"token":"first"})");
  container.writeFile("safari-account.json", R"({"token":"second"})");
  EXPECT_EQ(send({{"type", "account"}}), R"({"token":"second"})");
}

// The file holds a usable token throughout, so a null can only come from the missing container or
// the failed read.
TEST_F(Handler, ContainerTroubleGivesANullToken) {
  container.writeFile("safari-account.json", R"({"token":"secret"})");
  {
    FakeFileManager noContainer;
    noContainer.setContainer(std::nullopt);
    SafariWebExtensionHandler h(noContainer, workspace);
    ExtensionContext context({ExtensionItem{PropertyList{{"message", {{"type", "account"}}}}}});
    h.beginRequest(context);
    EXPECT_EQ(context.returnedItems()->front().userInfo,
              (PropertyList{{"message", {{"token", nullptr}}}}));
  }
  files.fail(FakeFileManager::Call::contents, container / "safari-account.json");
  EXPECT_EQ(send({{"type", "account"}}), kTokenReply);
}

TEST_F(Handler, OversizedOrStrangeAccountFilesGiveANullToken) {
  // Valid JSON with text members only, so size is the one reason to refuse it: 22 characters
  // before the padding and 2 after it put it 24 bytes over maxAccountFileBytes.
  std::string huge = R"({"token":"abc","pad":")";
  huge.append(SafariWebExtensionHandler::maxAccountFileBytes, 'x');
  huge += "\"}";
  container.writeFile("safari-account.json", huge);
  EXPECT_EQ(send({{"type", "account"}}), kTokenReply);

  std::filesystem::remove(container / "safari-account.json");
  // A directory now stands where the file should be.
  container.makeDirectories("safari-account.json");
  EXPECT_EQ(send({{"type", "account"}}), kTokenReply);

  std::filesystem::remove(container / "safari-account.json");
  // The relative target resolves inside the container, so the link points to itself and can never
  // be opened.
  std::filesystem::create_symlink("safari-account.json", container / "safari-account.json");
  EXPECT_EQ(send({{"type", "account"}}), kTokenReply);
}

TEST_F(Handler, SignInOpensTheUrlOnceAndAlwaysSaysOk) {
  EXPECT_EQ(send({{"type", "signIn"}, {"extra", {1, 2}}, {"from", "popup"}}), kOk);
  EXPECT_EQ(workspace.opened(), std::vector<std::string>{"velto://sign-in"});

  // The reply stays ok when the workspace is set to fail, and the attempt is still recorded once.
  RecordingWorkspace failing(false);
  SafariWebExtensionHandler h(files, failing);
  ExtensionContext context({ExtensionItem{PropertyList{{"message", {{"type", "signIn"}}}}}});
  h.beginRequest(context);
  EXPECT_EQ(context.returnedItems()->front().userInfo, (PropertyList{{"message", {{"ok", true}}}}));
  EXPECT_EQ(failing.opened().size(), 1u);
}

TEST_F(Handler, AnythingElseGetsTheErrorReply) {
  // With a real token in place, a message wrongly taken for "account" would show it in the reply
  // instead of the error.
  container.writeFile("safari-account.json", R"({"token":"secret"})");
  // The type must be exactly the text "account" or "signIn": case, surrounding spaces and other
  // value types count. The row "array" is a flat list of two texts, not an object with a type.
  const std::pair<const char*, PropertyList> messages[] = {
      {"different case", {{"type", "Account"}}},
      {"numeric type", {{"type", 1}}},
      {"boolean type", {{"type", true}}},
      {"null type", {{"type", nullptr}}},
      {"array type", {{"type", {"account"}}}},
      {"missing type", {{"kind", "account"}}},
      {"empty message", PropertyList::object()},
      {"bare text", "account"},
      {"array", {"type", "account"}},
      {"null", nullptr},
      {"number", 3},
      {"unknown type", {{"type", "logout"}}},
      {"type with spaces", {{"type", " account"}}},
  };
  for (const auto& [label, message] : messages) {
    SCOPED_TRACE(label);
    EXPECT_EQ(send(message), kError);
  }
  EXPECT_TRUE(workspace.opened().empty());
}

TEST_F(Handler, MalformedRequestsGetTheErrorReply) {
  // In the last row the second item is a valid signIn. The error reply and the empty opened() list
  // together show that the handler does not look past the first item.
  const std::pair<const char*, std::vector<std::any>> requests[] = {
      {"no input items", {}},
      {"first item is not an extension item", {std::string("message")}},
      {"item without user info", {ExtensionItem{}}},
      {"user info not a dictionary", {ExtensionItem{PropertyList{"message"}}}},
      {"no message key", {ExtensionItem{PropertyList{{"msg", {{"type", "account"}}}}}}},
      {"only the first item counts",
       {ExtensionItem{}, ExtensionItem{PropertyList{{"message", {{"type", "signIn"}}}}}}},
  };
  for (const auto& [label, items] : requests) {
    SCOPED_TRACE(label);
    EXPECT_EQ(run(items), kError);
  }
  EXPECT_TRUE(workspace.opened().empty());
}

// The second call is refused but still counted, hence two calls and one delivery. It offers two
// items, so a size of 1 shows that the first reply was kept.
TEST(ExtensionContext, CompletesOnlyOnce) {
  int delivered = 0;
  ExtensionContext context({}, [&](const std::vector<ExtensionItem>& items) {
    ++delivered;
    EXPECT_EQ(items.size(), 1u);
  });
  EXPECT_TRUE(context.completeRequest({ExtensionItem{}}));
  EXPECT_FALSE(context.completeRequest({ExtensionItem{}, ExtensionItem{}}));
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(context.completeRequestCalls(), 2);
  EXPECT_EQ(context.returnedItems()->size(), 1u);
}

TEST_F(Handler, MessagesNestedFarDeeperThanJSONAllowsAreAnsweredInPlace) {
  // Values handed over in memory, not read from JSON: nothing bounds their depth. Built inside
  // out with moves, as copying would itself recurse.
  const auto nested = [](std::size_t depth) {
    // Each round wraps the value in one more array: depth 0 gives null, depth 2 gives [[null]].
    PropertyList value = nullptr;
    for (std::size_t level = 0; level < depth; ++level) {
      PropertyList outer = PropertyList::array();
      outer.push_back(std::move(value));
      value = std::move(outer);
    }
    return value;
  };
  // Stands in for send, whose const reference and braced lists copy the message; at this depth a
  // copy could exhaust the stack.
  const auto request = [](PropertyList message) {
    PropertyList userInfo = PropertyList::object();
    userInfo[std::string(SFExtensionMessageKey)] = std::move(message);
    std::vector<std::any> items;
    items.emplace_back(ExtensionItem{std::move(userInfo)});
    return items;
  };
  container.writeFile("safari-account.json", R"({"token":"t"})");

  PropertyList account = PropertyList::object();
  account["type"] = "account";
  // The deep member sits beside a valid type, so it must be ignored and the token still returned.
  // The bare nested array below has no type and gets the error.
  account["x"] = nested(300'000);
  EXPECT_EQ(run(request(std::move(account))), R"({"token":"t"})");
  EXPECT_EQ(run(request(nested(300'000))), kError);
}

}  // namespace
}  // namespace browser_bridge
