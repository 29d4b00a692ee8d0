#include "wire/Json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "wire/PlainJson.hpp"

namespace browser_bridge::json {
namespace {

// Largest magnitude below which every integer is exactly representable as a double.
constexpr double kExactIntegerLimit = 9007199254740992.0;  // 2^53

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool isValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra = 0;
    std::uint32_t min = 0;
    std::uint32_t code = 0;
    if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, code = c & 0x07;
    } else {
      return false;
    }
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i] & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

bool writeString(std::string_view text, std::string& out) {
  if (!isValidUtf8(text)) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t runStart = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(runStart, i - runStart));
    runStart = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0F]);
    }
  }
  out.append(text.substr(runStart));
  out.push_back('"');
  return true;
}

bool writeDouble(double value, std::string& out) {
  if (!std::isfinite(value)) return false;
  char buffer[32];
  std::to_chars_result result{};
  if (value == std::trunc(value) && std::fabs(value) <= kExactIntegerLimit) {
    // Integral values (millisecond counts above all) are written without a fraction. -0 is 0.
    result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(value));
  } else {
    result = std::to_chars(buffer, buffer + sizeof buffer, value);
  }
  out.append(buffer, result.ptr);
  return true;
}

template <typename Integer>
void writeInteger(Integer value, std::string& out) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

class Writer {
 public:
  explicit Writer(bool pretty) : pretty_(pretty) {}

  // `depth` counts the arrays and objects around `value`.
  bool write(const nlohmann::json& value, int depth) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
      case Type::null:
        out_ += "null";
        return true;
      case Type::boolean:
        out_ += value.get<bool>() ? "true" : "false";
        return true;
      case Type::number_integer:
        writeInteger(value.get<std::int64_t>(), out_);
        return true;
      case Type::number_unsigned:
        writeInteger(value.get<std::uint64_t>(), out_);
        return true;
      case Type::number_float:
        return writeDouble(value.get<double>(), out_);
      case Type::string:
        return writeString(value.get_ref<const std::string&>(), out_);
      case Type::array:
        return writeArray(value, depth);
      case Type::object:
        return writeObject(value, depth);
      case Type::binary:
      case Type::discarded:
        return false;
    }
    return false;
  }

  std::string take() { return std::move(out_); }

 private:
  void newline(int depth) {
    if (!pretty_) return;
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  bool writeArray(const nlohmann::json& array, int depth) {
    if (depth >= maxDepth) return false;
    out_.push_back('[');
    bool first = true;
    for (const auto& element : array) {
      if (!first) out_.push_back(',');
      first = false;
      newline(depth + 1);
      if (!write(element, depth + 1)) return false;
    }
    if (!first) newline(depth);
    out_.push_back(']');
    return true;
  }

  bool writeObject(const nlohmann::json& object, int depth) {
    // nlohmann::json keeps object members in a std::map, so iteration is already in ascending
    // byte order of the keys.
    if (depth >= maxDepth) return false;
    out_.push_back('{');
    bool first = true;
    for (const auto& [key, member] : object.items()) {
      if (!first) out_.push_back(',');
      first = false;
      newline(depth + 1);
      if (!writeString(key, out_)) return false;
      out_ += pretty_ ? " : " : ":";
      if (!write(member, depth + 1)) return false;
    }
    if (!first) newline(depth);
    out_.push_back('}');
    return true;
  }

  bool pretty_;
  std::string out_;
};

std::optional<std::string> writeWith(const nlohmann::json& value, bool pretty) {
  Writer writer(pretty);
  if (!writer.write(value, 0)) return std::nullopt;
  return writer.take();
}

// Whether `token` is one JSON number literal, exponent and all.
bool isNumberLiteral(std::string_view token) {
  const char* end = token.data() + token.size();
  return plain_json::detail::numberEnd(token.data(), end, /*exponent=*/true) == end;
}

// Where the string that opens at `open` ends: its closing quote, or the end of `bytes`.
std::size_t closingQuote(std::string_view bytes, std::size_t open) {
  for (std::size_t i = open + 1; i < bytes.size(); ++i) {
    if (bytes[i] == '\\') {
      ++i;  // the escaped character cannot end the string
    } else if (bytes[i] == '"') {
      return i;
    }
  }
  return bytes.size();
}

bool isNumberCharacter(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

bool withinDepth(std::string_view bytes) {
  int depth = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '"') {
      i = closingQuote(bytes, i);
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

std::optional<nlohmann::json> parse(std::string_view bytes) {
  if (bytes.find('\0') != std::string_view::npos || !withinDepth(bytes)) return std::nullopt;
  auto value = nlohmann::json::parse(bytes.begin(), bytes.end(), /*cb=*/nullptr,
                                     /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<nlohmann::json> parseMessage(std::string_view bytes) {
  if (auto value = parse(bytes)) return value;
  const auto rewritten = overflowingNumbersAsNull(bytes);
  return rewritten ? parse(*rewritten) : std::nullopt;
}

std::optional<std::string> overflowingNumbersAsNull(std::string_view bytes) {
  std::string out;
  bool changed = false;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '"') {
      i = closingQuote(bytes, i);
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    // A number token runs as far as the parser's would: in JSON, what follows a number is never
    // one of these characters.
    std::size_t end = i;
    while (end < bytes.size() && isNumberCharacter(bytes[end])) ++end;
    const auto token = bytes.substr(i, end - i);
    // The literal alone is a JSON text, which the parser refuses only when it overflows.
    if (isNumberLiteral(token) && !parse(token)) {
      out.append(bytes.substr(copied, i - copied));
      out += "null";
      copied = end;
      changed = true;
    }
    i = end - 1;
  }
  if (!changed) return std::nullopt;
  out.append(bytes.substr(copied));
  return out;
}

std::optional<std::string> writeCompact(const nlohmann::json& value) {
  return writeWith(value, false);
}

std::optional<std::string> writePretty(const nlohmann::json& value) {
  return writeWith(value, true);
}

}  // namespace browser_bridge::json
