#include "wire/DirectDecode.hpp"

#include <array>
#include <cmath>
#include <cstdint>

namespace browser_bridge {
namespace {

constexpr double kTwoToThe63 = 9223372036854775808.0;
constexpr std::size_t kMaxNumberLength = 40;
constexpr int kMaxIntegerDigits = 18;  // always fits an int64 exactly
constexpr int kMaxDepth = 32;          // far below json::maxDepth

// The members any of the three kinds reads; each may appear once.
enum Member : int {
  t, at, r, id, ok, mode, v, ext, key, browser, origin, running, version, x, y,
  memberCount, other
};

Member memberNamed(std::string_view name) {
  static constexpr std::array<std::string_view, memberCount> names = {
      "t",   "at",  "r",       "id",     "ok",      "mode",    "v", "ext",
      "key", "browser", "origin", "running", "version", "x", "y"};
  for (int i = 0; i < memberCount; ++i) {
    if (names[static_cast<std::size_t>(i)] == name) return static_cast<Member>(i);
  }
  return other;
}

struct Value {
  enum class Kind { absent, string, number, boolean, null, nested };
  Kind kind = Kind::absent;
  std::string_view text;
  double number = 0;
  bool flag = false;
};

class Reader {
 public:
  explicit Reader(std::string_view bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  // Whether the whole text is one flat object in the subset; fills `values`.
  bool run(std::array<Value, memberCount>& values) {
    skipSpace();
    if (!take('{')) return false;
    skipSpace();
    if (!take('}')) {
      for (;;) {
        std::string_view name;
        if (!string(name)) return false;
        skipSpace();
        if (!take(':')) return false;
        skipSpace();
        Value value;
        if (!read(value)) return false;
        const Member member = memberNamed(name);
        if (member != other) {
          Value& slot = values[static_cast<std::size_t>(member)];
          if (slot.kind != Value::Kind::absent) return false;  // which one wins is not ours to say
          slot = value;
        }
        skipSpace();
        if (take('}')) break;
        if (!take(',')) return false;
        skipSpace();
      }
    }
    skipSpace();
    return p_ == end_;
  }

 private:
  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool digit() const { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; }

  // Printable ASCII without escapes.
  bool string(std::string_view& content) {
    if (!take('"')) return false;
    const char* start = p_;
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        content = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x7F) return false;
      ++p_;
    }
    return false;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // -?(0|[1-9][0-9]*) of at most 18 digits, taken as the JSON parser takes it (a 64-bit integer,
  // then a double). A fraction or an exponent is left to the general path.
  bool number(double& result) {
    const char* const start = p_;
    const bool negative = take('-');
    const char* digits = p_;
    if (take('0')) {
      if (digit()) return false;
    } else {
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    const char* integerEnd = p_;
    bool fraction = false;
    if (take('.')) {
      if (!digit()) return false;
      while (digit()) ++p_;
      fraction = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) return false;
    if (static_cast<std::size_t>(p_ - start) > kMaxNumberLength) return false;
    // Rounding a decimal is the general parser's business.
    if (fraction || integerEnd - digits > kMaxIntegerDigits) return false;
    std::int64_t whole = 0;
    for (const char* d = digits; d != integerEnd; ++d) whole = whole * 10 + (*d - '0');
    result = static_cast<double>(negative ? -whole : whole);
    return true;
  }

  bool read(Value& value, int depth = 1) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        value.kind = Value::Kind::nested;
        return nestedObject(depth + 1);
      case '[':
        value.kind = Value::Kind::nested;
        return nestedArray(depth + 1);
      case '"':
        value.kind = Value::Kind::string;
        return string(value.text);
      case 't':
        value.kind = Value::Kind::boolean;
        value.flag = true;
        return literal("true");
      case 'f':
        value.kind = Value::Kind::boolean;
        value.flag = false;
        return literal("false");
      case 'n':
        value.kind = Value::Kind::null;
        return literal("null");
      default:
        value.kind = Value::Kind::number;
        return number(value.number);
    }
  }

  // An array or object inside a member's value: checked, not kept.
  bool nestedObject(int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    skipSpace();
    if (take('}')) return true;
    for (;;) {
      std::string_view name;
      if (!string(name)) return false;
      skipSpace();
      if (!take(':')) return false;
      skipSpace();
      Value ignored;
      if (!read(ignored, depth)) return false;
      skipSpace();
      if (take('}')) return true;
      if (!take(',')) return false;
      skipSpace();
    }
  }

  bool nestedArray(int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    skipSpace();
    if (take(']')) return true;
    for (;;) {
      Value ignored;
      if (!read(ignored, depth)) return false;
      skipSpace();
      if (take(']')) return true;
      if (!take(',')) return false;
      skipSpace();
    }
  }

  const char* p_;
  const char* const end_;
};

// The four reading rules of decode, on the values read.
std::optional<std::string> readText(const Value& value) {
  if (value.kind != Value::Kind::string) return std::nullopt;
  return std::string(value.text);
}

std::optional<double> readNumber(const Value& value) {
  if (value.kind != Value::Kind::number || !std::isfinite(value.number)) return std::nullopt;
  return value.number;
}

std::optional<std::int64_t> readInteger(const Value& value) {
  const auto number = readNumber(value);
  if (!number || *number != std::round(*number) || std::fabs(*number) >= kTwoToThe63) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*number);
}

std::optional<bool> readBoolean(const Value& value) {
  if (value.kind == Value::Kind::boolean) return value.flag;
  if (value.kind == Value::Kind::number) {
    if (value.number == 0) return false;
    if (value.number == 1) return true;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::optional<BridgeMessage>> decodeDirectly(std::string_view bytes) {
  std::array<Value, memberCount> values{};
  if (!Reader(bytes).run(values)) return std::nullopt;
  const auto get = [&values](Member member) -> const Value& {
    return values[static_cast<std::size_t>(member)];
  };
  // A valid object without a text "t" is no message at all.
  if (get(t).kind != Value::Kind::string) return std::optional<BridgeMessage>();
  const std::string_view kind = get(t).text;
  if (kind == "tap") {
    const auto when = readNumber(get(at));
    const auto text = readText(get(r));
    const auto result = text ? tapResultFromRawValue(*text) : std::nullopt;
    if (!when || !result) return std::optional<BridgeMessage>(Unknown{std::string(kind)});
    return std::optional<BridgeMessage>(Tap{instantFromMilliseconds(*when), *result});
  }
  if (kind == "translated") {
    const auto request = readInteger(get(id));
    const auto success = readBoolean(get(ok));
    if (!request || !success) return std::optional<BridgeMessage>(Unknown{std::string(kind)});
    return std::optional<BridgeMessage>(Translated{*request, *success, readText(get(mode))});
  }
  if (kind == "hello") {
    return std::optional<BridgeMessage>(Hello{readInteger(get(v)), readText(get(ext)),
                                              readText(get(key)), readText(get(browser)),
                                              readText(get(origin))});
  }
  if (kind == "app") {
    const auto isRunning = readBoolean(get(running));
    if (!isRunning) return std::optional<BridgeMessage>(Unknown{std::string(kind)});
    return std::optional<BridgeMessage>(AppStatus{*isRunning, readText(get(version))});
  }
  if (kind == "translatePage") {
    const auto request = readInteger(get(id));
    const auto left = readNumber(get(x));
    const auto top = readNumber(get(y));
    if (!request || !left || !top) return std::optional<BridgeMessage>(Unknown{std::string(kind)});
    return std::optional<BridgeMessage>(TranslatePage{*request, *left, *top});
  }
  return std::optional<BridgeMessage>(Unknown{std::string(kind)});
}

}  // namespace browser_bridge
