#pragma once

#include <optional>
#include <string_view>

#include "browser_bridge/BridgeMessage.hpp"

namespace browser_bridge::message_reading {

// One member of a message object, as the reading rules see it: what a reader of JSON found
// there, with numbers already taken to their double value.
struct Member {
  enum class Kind { absent, text, number, boolean, other };  // other: null, array, object
  Kind kind = Kind::absent;
  std::string_view text;  // text
  double number = 0;      // number (not necessarily finite)
  bool flag = false;      // boolean

  static Member ofText(std::string_view text) { return {Kind::text, text, 0, false}; }
  static Member ofNumber(double number) { return {Kind::number, {}, number, false}; }
  static Member ofBoolean(bool flag) { return {Kind::boolean, {}, 0, flag}; }
  static Member ofOther() { return {Kind::other, {}, 0, false}; }
};

// The top-level members of one object, looked up by name. Each reader of JSON (the general
// parser, the direct reader of plain bytes) gives its own.
class Members {
 public:
  virtual Member operator[](std::string_view name) const = 0;

 protected:
  Members() = default;
  ~Members() = default;
  Members(const Members&) = default;
  Members& operator=(const Members&) = default;
};

// Decodes one object from its members: the reading rules and the one reader per kind, for every
// reader of JSON alike. Nothing when the object has no text "t".
std::optional<BridgeMessage> decode(const Members& members);

}  // namespace browser_bridge::message_reading
