#include "wire/MessageClassification.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "wire/Json.hpp"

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
    return value(text == "hello" ? Type::hello : Type::string);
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

// A quick classifier for the everyday message: an object of ASCII strings without escapes,
// plain numbers, literals, arrays and objects. It gives an answer only for texts that lie wholly
// inside that subset, where validity is plain to see; anything else (escapes, non-ASCII bytes,
// exponents, long numbers, deep nesting, any error) gives nothing and goes to the full parser.
class QuickScan {
 public:
  explicit QuickScan(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<MessageKind> run() {
    skipSpace();
    if (p_ == end_ || *p_ != '{') return std::nullopt;
    if (!value(0)) return std::nullopt;
    skipSpace();
    if (p_ != end_) return std::nullopt;
    if (type_ == Type::hello) return MessageKind::greeting;
    return type_ == Type::string ? MessageKind::message : MessageKind::dropped;
  }

 private:
  enum class Type { absent, string, hello, other };
  static constexpr int kMaxDepth = 32;

  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool digit() const { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; }

  // A string without escapes and with printable ASCII only; `content` gets what is inside. Long
  // strings (the padding of a large message) are scanned eight bytes at a time.
  bool string(std::string_view& content) {
    if (!take('"')) return false;
    const char* start = p_;
    while (end_ - p_ >= 8 && plainWord(p_)) p_ += 8;
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        content = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
      ++p_;
    }
    return false;
  }

  // Whether none of the eight bytes at `at` is '"', '\\', a control character or non-ASCII.
  static bool plainWord(const char* at) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    const auto hasZero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    const std::uint64_t special = hasZero(word ^ (ones * '"')) | hasZero(word ^ (ones * '\\')) |
                                  ((word - ones * 0x20) & ~word & highs) | (word & highs);
    return special == 0;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)? of at most 64 characters, which always reads as a finite number.
  bool number() {
    const char* start = p_;
    take('-');
    if (take('0')) {
      if (digit()) return false;
    } else {
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    if (take('.')) {
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) return false;
    return p_ - start <= 64;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // One value at nesting `depth`; `isType` when it is the top-level member "t".
  bool value(int depth, bool isType = false) {
    if (p_ == end_) return false;
    Type type = Type::other;
    bool ok;
    switch (*p_) {
      case '{':
        ok = object(depth + 1);
        break;
      case '[':
        ok = array(depth + 1);
        break;
      case '"': {
        std::string_view content;
        ok = string(content);
        type = content == "hello" ? Type::hello : Type::string;
        break;
      }
      case 't':
        ok = literal("true");
        break;
      case 'f':
        ok = literal("false");
        break;
      case 'n':
        ok = literal("null");
        break;
      default:
        ok = number();
    }
    if (isType) type_ = type;
    return ok;
  }

  bool object(int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    skipSpace();
    if (take('}')) return true;
    for (;;) {
      std::string_view key;
      if (!string(key)) return false;
      skipSpace();
      if (!take(':')) return false;
      skipSpace();
      if (!value(depth, depth == 1 && key == "t")) return false;
      skipSpace();
      if (take('}')) return true;
      if (!take(',')) return false;
      skipSpace();
    }
  }

  bool array(int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    skipSpace();
    if (take(']')) return true;
    for (;;) {
      if (!value(depth)) return false;
      skipSpace();
      if (take(']')) return true;
      if (!take(',')) return false;
      skipSpace();
    }
  }

  const char* p_;
  const char* const end_;
  Type type_ = Type::absent;
};

}  // namespace

MessageKind classifyMessage(std::string_view payload) {
  // The quick scan never accepts a raw 0x00 byte; the full parser must not see one.
  if (const auto kind = QuickScan(payload).run()) return *kind;
  if (std::memchr(payload.data(), '\0', payload.size()) != nullptr) return MessageKind::dropped;
  TypeProbe probe;
  if (!nlohmann::json::sax_parse(payload.begin(), payload.end(), &probe)) {
    return MessageKind::dropped;
  }
  return probe.kind();
}

}  // namespace browser_bridge
