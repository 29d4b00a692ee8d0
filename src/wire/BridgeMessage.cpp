#include "browser_bridge/BridgeMessage.hpp"

#include <cmath>
#include <type_traits>
#include <utility>

#include "wire/Json.hpp"
#include "wire/MessageReading.hpp"

namespace browser_bridge {
namespace {

using Json = nlohmann::json;

constexpr double kTwoToThe63 = 9223372036854775808.0;

// The four reading rules, on the members of one object; a member that breaks its rule counts as
// absent.
class Rules {
 public:
  explicit Rules(const message_reading::Members& members) : members_(members) {}

  std::optional<std::string> text(std::string_view key) const {
    const auto value = view(key);
    if (!value) return std::nullopt;
    return std::string(*value);
  }

  // A text only looked at: the members' own bytes, valid while they are.
  std::optional<std::string_view> view(std::string_view key) const {
    const auto value = members_[key];
    if (value.kind != Kind::text) return std::nullopt;
    return value.text;
  }

  std::optional<double> number(std::string_view key) const {
    const auto value = members_[key];
    if (value.kind != Kind::number || !std::isfinite(value.number)) return std::nullopt;
    return value.number;
  }

  std::optional<std::int64_t> integer(std::string_view key) const {
    const auto number = this->number(key);
    if (!number || *number != std::round(*number) || std::fabs(*number) >= kTwoToThe63) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(*number);
  }

  std::optional<bool> boolean(std::string_view key) const {
    const auto value = members_[key];
    if (value.kind == Kind::boolean) return value.flag;
    if (value.kind == Kind::number) {
      if (value.number == 0) return false;
      if (value.number == 1) return true;
    }
    return std::nullopt;
  }

 private:
  using Kind = message_reading::Member::Kind;
  const message_reading::Members& members_;
};

// One reader per kind: the record, or nothing when a required member is absent (the message is
// then an unknown one of its kind). A kind added to BridgeMessage::Variant without a reader here
// does not compile.
std::optional<Hello> read(std::type_identity<Hello>, const Rules& read) {
  return Hello{read.integer("v"), read.text("ext"), read.text("key"), read.text("browser"),
               read.text("origin")};
}

std::optional<Tap> read(std::type_identity<Tap>, const Rules& read) {
  const auto at = read.number("at");
  const auto text = read.view("r");
  const auto result = text ? tapResultFromRawValue(*text) : std::nullopt;
  if (!at || !result) return std::nullopt;
  return Tap{instantFromMilliseconds(*at), *result};
}

std::optional<Translated> read(std::type_identity<Translated>, const Rules& read) {
  const auto id = read.integer("id");
  const auto ok = read.boolean("ok");
  if (!id || !ok) return std::nullopt;
  return Translated{*id, *ok, read.text("mode")};
}

std::optional<AppStatus> read(std::type_identity<AppStatus>, const Rules& read) {
  const auto running = read.boolean("running");  // an app message's "v" is not read
  if (!running) return std::nullopt;
  return AppStatus{*running, read.text("version")};
}

std::optional<TranslatePage> read(std::type_identity<TranslatePage>, const Rules& read) {
  const auto id = read.integer("id");
  const auto x = read.number("x");
  const auto y = read.number("y");
  if (!id || !x || !y) return std::nullopt;
  return TranslatePage{*id, *x, *y};
}

using Variant = BridgeMessage::Variant;
static_assert(
    std::is_same_v<std::variant_alternative_t<std::variant_size_v<Variant> - 1, Variant>, Unknown>,
    "Unknown comes last: every other alternative is a kind with its own reader");

// The message of kind `t`, by the reader of the first alternative (from `Index` on) named `t`;
// Unknown when none is.
template <std::size_t Index = 0>
BridgeMessage readKind(std::string_view t, const Rules& rules) {
  using Record = std::variant_alternative_t<Index, Variant>;
  if constexpr (std::is_same_v<Record, Unknown>) {
    return Unknown{std::string(t)};
  } else {
    if (t != Record::kind) return readKind<Index + 1>(t, rules);
    if (auto record = read(std::type_identity<Record>{}, rules)) return std::move(*record);
    return Unknown{std::string(t)};
  }
}

// The members of a parsed object.
class JsonMembers final : public message_reading::Members {
 public:
  explicit JsonMembers(const Json& object) : object_(object) {}

  message_reading::Member operator[](std::string_view key) const override {
    using Member = message_reading::Member;
    const auto found = object_.find(key);
    if (found == object_.end()) return {};
    if (found->is_string()) return Member::ofText(found->get_ref<const std::string&>());
    if (found->is_number()) return Member::ofNumber(found->get<double>());
    if (found->is_boolean()) return Member::ofBoolean(found->get<bool>());
    return Member::ofOther();
  }

 private:
  const Json& object_;
};

// Milliseconds since the epoch, rounded half away from zero, held as a double.
double milliseconds(Instant instant) {
  return std::round(secondsSinceEpoch(instant) * 1000.0);
}

struct ObjectBuilder {
  Json operator()(const Hello& hello) const {
    Json object = {{"t", Hello::kind}};
    object["key"] = hello.key ? Json(*hello.key) : Json(nullptr);
    if (hello.v) object["v"] = *hello.v;
    if (hello.extensionVersion) object["ext"] = *hello.extensionVersion;
    if (hello.browser) object["browser"] = *hello.browser;
    if (hello.origin) object["origin"] = *hello.origin;
    return object;
  }
  Json operator()(const Tap& tap) const {
    return {{"t", Tap::kind}, {"at", milliseconds(tap.at)}, {"r", rawValue(tap.result)}};
  }
  Json operator()(const Translated& translated) const {
    Json object = {{"t", Translated::kind}, {"id", translated.id}, {"ok", translated.ok}};
    if (translated.mode) object["mode"] = *translated.mode;
    return object;
  }
  Json operator()(const AppStatus& app) const {
    Json object = {{"t", AppStatus::kind}, {"running", app.running}, {"v", BridgeMessage::version}};
    if (app.version) object["version"] = *app.version;
    return object;
  }
  Json operator()(const TranslatePage& request) const {
    return {{"t", TranslatePage::kind}, {"id", request.id}, {"x", request.x}, {"y", request.y}};
  }
  Json operator()(const Unknown& unknown) const { return {{"t", unknown.t}}; }
};

}  // namespace

std::optional<BridgeMessage> BridgeMessage::decode(std::string_view bytes) {
  const auto parsed = json::parseMessage(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return decode(*parsed);
}

std::optional<BridgeMessage> BridgeMessage::decode(const nlohmann::json& object) {
  if (!object.is_object()) return std::nullopt;
  return message_reading::decode(JsonMembers(object));
}

std::optional<BridgeMessage> message_reading::decode(const Members& members) {
  const Rules rules(members);
  const auto kind = rules.view("t");
  if (!kind) return std::nullopt;
  return readKind(*kind, rules);
}

nlohmann::json BridgeMessage::jsonObject() const {
  return std::visit(ObjectBuilder{}, value);
}

Bytes BridgeMessage::encoded() const {
  if (auto bytes = json::writeCompact(jsonObject())) return std::move(*bytes);
  return R"({"t":"unknown"})";
}

}  // namespace browser_bridge
