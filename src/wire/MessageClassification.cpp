#include "wire/MessageClassification.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "browser_bridge/BridgeMessage.hpp"
#include "wire/Json.hpp"
#include "wire/PlainJson.hpp"

namespace browser_bridge {
namespace {

// Finds, without building the document, whether a JSON text is an object with a string "t" and
// whether that is "hello". It runs the same strict parser as json::parse with the same depth
// limit, so both accept exactly the same texts (the caller refuses a raw 0x00 byte first, which
// this parser would take for the end of the input); a repeated "t" counts with its last value, as
// in the parsed document.
class TypeProbe final : public nlohmann::json_sax<nlohmann::json> {
 public:
  MessageKind kind() const {
    if (!isObject_ || type_ == Type::absent || type_ == Type::other) return MessageKind::dropped;
    return type_ == Type::hello ? MessageKind::greeting : MessageKind::message;
  }

  bool null() override { return value(Type::other); }
  bool boolean(bool) override { return value(Type::other); }
  bool number_integer(number_integer_t) override { return value(Type::other); }
  bool number_unsigned(number_unsigned_t) override { return value(Type::other); }
  bool number_float(number_float_t, const string_t&) override { return value(Type::other); }
  bool string(string_t& text) override {
    return value(text == Hello::kind ? Type::hello : Type::string);
  }
  bool binary(binary_t&) override { return value(Type::other); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) isObject_ = true;
    value(Type::other);
    return ++depth_ <= json::maxDepth;
  }
  bool key(string_t& name) override {
    atType_ = depth_ == 1 && name == "t";
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    value(Type::other);
    return ++depth_ <= json::maxDepth;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Type { absent, string, hello, other };

  bool value(Type type) {
    if (atType_) type_ = type;
    atType_ = false;
    return true;
  }

  int depth_ = 0;
  bool isObject_ = false;
  bool atType_ = false;  // the next value belongs to the top-level key "t"
  Type type_ = Type::absent;
};

// The everyday message, classified by the plain scanner: an object of ASCII strings without
// escapes, plain numbers, literals, arrays and objects. It answers only for texts that lie wholly
// inside that subset, where validity is plain to see; anything else goes to the full parser.
std::optional<MessageKind> quickScan(std::string_view payload) {
  enum class Type { absent, string, hello, other } type = Type::absent;
  const bool plain = plain_json::scanObject(
      payload, [&type](std::string_view name, const plain_json::Value& value) {
        if (name != "t") return;
        // A repeated "t" counts with its last value, as in the parsed document.
        if (value.kind != plain_json::Value::Kind::string) {
          type = Type::other;
        } else {
          type = value.text == Hello::kind ? Type::hello : Type::string;
        }
      });
  if (!plain) return std::nullopt;
  if (type == Type::hello) return MessageKind::greeting;
  return type == Type::string ? MessageKind::message : MessageKind::dropped;
}

}  // namespace

MessageKind classifyMessage(std::string_view payload) {
  // The quick scan never accepts a raw 0x00 byte; the full parser must not see one.
  if (const auto kind = quickScan(payload)) return *kind;
  if (std::memchr(payload.data(), '\0', payload.size()) != nullptr) return MessageKind::dropped;
  TypeProbe probe;
  if (nlohmann::json::sax_parse(payload.begin(), payload.end(), &probe)) return probe.kind();
  // A number that overflows a double leaves its member absent, not the message unreadable.
  const auto rewritten = json::overflowingNumbersAsNull(payload);
  TypeProbe again;
  if (!rewritten || !nlohmann::json::sax_parse(rewritten->begin(), rewritten->end(), &again)) {
    return MessageKind::dropped;
  }
  return again.kind();
}

}  // namespace browser_bridge
