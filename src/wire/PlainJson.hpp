#pragma once

#include <string_view>

namespace browser_bridge::plain_json {

// A value at the top level of an object, as the plain scanner saw it.
struct Value {
  enum class Kind { string, number, trueLiteral, falseLiteral, null, nested };
  Kind kind = Kind::null;
  // A string's content (no escapes, so these are its bytes) or a number's literal text.
  std::string_view text;
};

// The scanner's own steps, for scanObject below.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Leading white space and the opening brace of the top-level object; `empty` when the closing
  // brace follows at once.
  bool open(bool& empty);
  // One member "name": value of the top-level object.
  bool member(std::string_view& name, Value& value);
  // After a member: true with `more` set when a comma follows, true with `more` clear at the
  // closing brace.
  bool next(bool& more);
  // Whether nothing but white space follows.
  bool atEnd();

 private:
  void skipSpace();
  bool take(char c);
  bool digit() const;
  bool string(std::string_view& content);
  bool number();
  bool literal(std::string_view word);
  bool value(Value& value, int depth);
  bool memberAt(std::string_view& name, Value& value, int depth);
  bool after(char close, bool& more);
  bool object(int depth);
  bool array(int depth);

  const char* p_;
  const char* const end_;
};

// Scans `text` as one JSON object inside a plain subset of JSON, where validity is plain to see:
// strings of printable ASCII without escapes; numbers -?(0|[1-9][0-9]*)(.[0-9]+)? of at most 64
// characters (no exponent, so always finite); true, false and null; arrays and objects inside
// the top-level object at most 32 deep. Calls `onMember(name, value)` for each top-level member
// in order, repeats included. False when the text is not wholly inside that subset (which says
// nothing about whether it is JSON): the caller takes its general path. Thread-safe.
template <typename OnMember>
bool scanObject(std::string_view text, OnMember&& onMember) {
  Scanner scanner(text);
  bool empty = false;
  if (!scanner.open(empty)) return false;
  for (bool more = !empty; more;) {
    std::string_view name;
    Value value;
    if (!scanner.member(name, value)) return false;
    onMember(name, value);
    if (!scanner.next(more)) return false;
  }
  return scanner.atEnd();
}

}  // namespace browser_bridge::plain_json
