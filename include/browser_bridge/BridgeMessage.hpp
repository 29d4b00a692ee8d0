#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "browser_bridge/Bytes.hpp"
#include "browser_bridge/Instant.hpp"
#include "browser_bridge/TapVerdict.hpp"

namespace browser_bridge {

// Which way a kind travels: each kind's `direction` says it, and a receiver must name what it does
// with every kind that may come its way (see src/wire/ReceivedKinds.hpp).
enum class Direction {
  extensionToApp,
  appToExtension,
  either,  // what decoding makes of anything it does not understand
};

// The extension's greeting; the helper fills in browser and origin on its way.
struct Hello {
  static constexpr std::string_view kind = "hello";  // its "t"
  static constexpr Direction direction = Direction::extensionToApp;

  Hello(std::optional<std::int64_t> v = {}, std::optional<std::string> extensionVersion = {},
        std::optional<std::string> key = {}, std::optional<std::string> browser = {},
        std::optional<std::string> origin = {})
      : v(v),
        extensionVersion(std::move(extensionVersion)),
        key(std::move(key)),
        browser(std::move(browser)),
        origin(std::move(origin)) {}

  std::optional<std::int64_t> v;
  std::optional<std::string> extensionVersion;  // "ext"
  std::optional<std::string> key;
  std::optional<std::string> browser;
  std::optional<std::string> origin;

  bool operator==(const Hello&) const = default;
};

// The extension saw a click at `at` (its own clock).
struct Tap {
  static constexpr std::string_view kind = "tap";
  static constexpr Direction direction = Direction::extensionToApp;

  Instant at;
  TapResult result = TapResult::mine;

  bool operator==(const Tap&) const = default;
};

// The extension's answer to a translatePage request.
struct Translated {
  static constexpr std::string_view kind = "translated";
  static constexpr Direction direction = Direction::extensionToApp;

  Translated(std::int64_t id = 0, bool ok = false, std::optional<std::string> mode = {})
      : id(id), ok(ok), mode(std::move(mode)) {}

  std::int64_t id = 0;
  bool ok = false;
  std::optional<std::string> mode;

  bool operator==(const Translated&) const = default;
};

// Whether the host application is running, with its version.
struct AppStatus {
  static constexpr std::string_view kind = "app";
  static constexpr Direction direction = Direction::appToExtension;

  AppStatus(bool running = false, std::optional<std::string> version = {})
      : running(running), version(std::move(version)) {}

  bool running = false;
  std::optional<std::string> version;

  bool operator==(const AppStatus&) const = default;
};

// Asks the extension to translate the page at (x, y).
struct TranslatePage {
  static constexpr std::string_view kind = "translatePage";
  static constexpr Direction direction = Direction::appToExtension;

  std::int64_t id = 0;
  double x = 0;
  double y = 0;

  bool operator==(const TranslatePage&) const = default;
};

// A message whose "t" was not understood, or a known kind missing a required member.
struct Unknown {
  static constexpr Direction direction = Direction::either;

  std::string t;

  bool operator==(const Unknown&) const = default;
};

// One message of the bridge vocabulary: a JSON object whose string member "t" names its kind.
// Plain value; every operation is pure and may run on any thread.
//
// Each kind is one alternative of Variant, a record with its "t" text as `kind`; Unknown, which
// only decoding makes, comes last. Encoding and decoding handle every alternative: CTest checks
// that each one survives both (BridgeMessage_test) and that the fuzz seeds hold each one
// (FuzzSeeds_test).
struct BridgeMessage {
  using Variant = std::variant<Hello, Tap, Translated, AppStatus, TranslatePage, Unknown>;

  // The protocol version written as "v" into every app message.
  static constexpr std::int64_t version = 1;

  Variant value;

  BridgeMessage() = default;
  template <typename Alternative>
    requires std::is_constructible_v<Variant, Alternative&&>
  BridgeMessage(Alternative&& alternative) : value(std::forward<Alternative>(alternative)) {}

  // One strict JSON text whose top level is an object, decoded as below; nothing otherwise.
  static std::optional<BridgeMessage> decode(std::string_view bytes);
  static std::optional<BridgeMessage> decode(const Bytes& bytes) {
    return decode(std::string_view(bytes));
  }
  static std::optional<BridgeMessage> decode(const char* bytes) {
    return decode(std::string_view(bytes));
  }

  // Nothing when the object has no text "t"; `Unknown` when a known kind lacks a required member
  // or the kind is not known; otherwise the message. Never throws.
  static std::optional<BridgeMessage> decode(const nlohmann::json& object);

  // The message as a JSON object.
  nlohmann::json jsonObject() const;

  // `jsonObject` as compact JSON with sorted keys and plain "/" (no line feed). When it cannot be
  // written (a non-finite coordinate, text that is not UTF-8) the result is {"t":"unknown"}.
  Bytes encoded() const;

  template <typename Alternative>
  const Alternative* as() const {
    return std::get_if<Alternative>(&value);
  }

  bool operator==(const BridgeMessage&) const = default;
};

}  // namespace browser_bridge
