#include "browser_bridge/BridgeMessage.hpp"

#include <cmath>

#include "wire/Json.hpp"

namespace browser_bridge {
namespace {

using Json = nlohmann::json;

constexpr double kTwoToThe63 = 9223372036854775808.0;

const Json* member(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// The four reading rules; a member that breaks its rule counts as absent.
std::optional<std::string> readText(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<double> readNumber(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const double number = value->get<double>();
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

std::optional<std::int64_t> readInteger(const Json& object, std::string_view key) {
  const auto number = readNumber(object, key);
  if (!number || *number != std::round(*number) || std::fabs(*number) >= kTwoToThe63) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*number);
}

std::optional<bool> readBoolean(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) {
    const double number = value->get<double>();
    if (number == 0) return false;
    if (number == 1) return true;
  }
  return std::nullopt;
}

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

std::string_view rawValue(TapResult result) {
  switch (result) {
    case TapResult::mine:
      return "mine";
    case TapResult::noText:
      return "none";
    case TapResult::paused:
      return "paused";
  }
  return "mine";
}

std::optional<TapResult> tapResultFromRawValue(std::string_view text) {
  if (text == "mine") return TapResult::mine;
  if (text == "none") return TapResult::noText;
  if (text == "paused") return TapResult::paused;
  return std::nullopt;
}

std::optional<BridgeMessage> BridgeMessage::decode(std::string_view bytes) {
  const auto parsed = json::parse(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return decode(*parsed);
}

std::optional<BridgeMessage> BridgeMessage::decode(const nlohmann::json& object) {
  if (!object.is_object()) return std::nullopt;
  auto kind = readText(object, "t");
  if (!kind) return std::nullopt;
  const std::string& t = *kind;

  if (t == Hello::kind) {
    return Hello{readInteger(object, "v"), readText(object, "ext"), readText(object, "key"),
                 readText(object, "browser"), readText(object, "origin")};
  }
  if (t == Tap::kind) {
    const auto at = readNumber(object, "at");
    const auto text = readText(object, "r");
    const auto result = text ? tapResultFromRawValue(*text) : std::nullopt;
    if (!at || !result) return Unknown{t};
    return Tap{instantFromMilliseconds(*at), *result};
  }
  if (t == Translated::kind) {
    const auto id = readInteger(object, "id");
    const auto ok = readBoolean(object, "ok");
    if (!id || !ok) return Unknown{t};
    return Translated{*id, *ok, readText(object, "mode")};
  }
  if (t == AppStatus::kind) {
    const auto running = readBoolean(object, "running");
    if (!running) return Unknown{t};
    return AppStatus{*running, readText(object, "version")};
  }
  if (t == TranslatePage::kind) {
    const auto id = readInteger(object, "id");
    const auto x = readNumber(object, "x");
    const auto y = readNumber(object, "y");
    if (!id || !x || !y) return Unknown{t};
    return TranslatePage{*id, *x, *y};
  }
  return Unknown{std::move(*kind)};
}

nlohmann::json BridgeMessage::jsonObject() const {
  return std::visit(ObjectBuilder{}, value);
}

Bytes BridgeMessage::encoded() const {
  if (auto bytes = json::writeCompact(jsonObject())) return std::move(*bytes);
  return R"({"t":"unknown"})";
}

}  // namespace browser_bridge
