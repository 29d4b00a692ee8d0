#include "browser_bridge/NativeHostRelay.hpp"

#include <locale.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "browser_bridge/Bundle.hpp"
#include "browser_bridge/Framing.hpp"
#include "browser_bridge/Json.hpp"
#include "browser_bridge/UnixSocket.hpp"

namespace browser_bridge {
namespace {

// Pauses at least this long are waited out without a deadline (until the relay finishes); the
// clock arithmetic of a timed wait would overflow for them.
constexpr double kUnboundedPauseSeconds = 1e8;

// One connection to the application. It owns the descriptor and closes it when the last holder
// lets go, so no thread holding the object can ever write to a closed or reused descriptor.
class AppConnection {
 public:
  explicit AppConnection(int fd) : fd_(fd) {}
  ~AppConnection() { ::close(fd_); }
  AppConnection(const AppConnection&) = delete;
  AppConnection& operator=(const AppConnection&) = delete;

  int fd() const { return fd_; }
  // Serializes the lines written to the socket so they never interleave.
  std::mutex& writeMutex() { return writeMutex_; }

  // Writes `lines` (whole lines) under the write mutex. The result is not needed: the connection
  // thread learns of a broken connection from its read.
  void writeLines(std::string_view lines) {
    std::lock_guard guard(writeMutex_);
    UnixSocket::writeAll(fd_, lines);
  }

 private:
  const int fd_;
  std::mutex writeMutex_;
};

// Appends one native-messaging frame for `payload` to `out`.
void appendFrame(std::string_view payload, Bytes& out) {
  char header[4];
  ChromeFraming::writeHeader(static_cast<std::uint32_t>(payload.size()), header);
  out.append(header, sizeof header);
  out.append(payload);
}

enum class Kind { dropped, message, greeting };

// Finds, without building the document, whether a JSON text is an object with a string "t" and
// whether that is "hello". It runs the same strict parser as json::parse, so both accept exactly
// the same texts; a repeated "t" counts with its last value, as in the parsed document.
class TypeProbe final : public nlohmann::json_sax<nlohmann::json> {
 public:
  Kind kind() const {
    if (!isObject_ || type_ == Type::absent || type_ == Type::other) return Kind::dropped;
    return type_ == Type::hello ? Kind::greeting : Kind::message;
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
    ++depth_;
    return true;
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
    ++depth_;
    return true;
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

  std::optional<Kind> run() {
    skipSpace();
    if (p_ == end_ || *p_ != '{') return std::nullopt;
    if (!value(0)) return std::nullopt;
    skipSpace();
    if (p_ != end_) return std::nullopt;
    if (type_ == Type::hello) return Kind::greeting;
    return type_ == Type::string ? Kind::message : Kind::dropped;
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

  // A string without escapes and with printable ASCII only; `content` gets what is inside.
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
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
      ++p_;
    }
    return false;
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

Kind classify(std::string_view payload) {
  if (const auto kind = QuickScan(payload).run()) return *kind;
  TypeProbe probe;
  if (!nlohmann::json::sax_parse(payload.begin(), payload.end(), &probe)) return Kind::dropped;
  return probe.kind();
}

// Appends `bytes` to `out`; a raw line feed, which in valid JSON can only be white space between
// tokens (strings hold it escaped), becomes a space, so that one message never splits into
// several lines and stays the same JSON text.
void appendAsOneLine(std::string_view bytes, Bytes& out) {
  const std::size_t start = out.size();
  out.append(bytes);
  if (std::memchr(bytes.data(), '\n', bytes.size()) != nullptr) {
    std::replace(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), '\n', ' ');
  }
}

// The greeting as it goes to the application: "browser" and "origin" set when known, written
// again compactly with sorted keys; as received when it cannot be written again.
Bytes rewriteGreeting(std::string_view payload, const std::optional<std::string>& browser,
                      const std::optional<std::string>& origin) {
  auto value = json::parse(payload);
  if (value && value->is_object()) {
    if (browser) (*value)["browser"] = *browser;
    if (origin) (*value)["origin"] = *origin;
    if (auto rewritten = json::writeCompact(*value)) return std::move(*rewritten);
  }
  return Bytes(payload);
}

}  // namespace

struct NativeHostRelay::State {
  State(std::string socketPath, std::optional<std::string> origin,
        std::optional<std::string> browser, int output, double retryInterval)
      : socketPath(std::move(socketPath)),
        origin(std::move(origin)),
        browser(std::move(browser)),
        retryInterval(retryInterval),
        output(output) {}

  const std::string socketPath;
  const std::optional<std::string> origin;
  const std::optional<std::string> browser;
  const double retryInterval;
  const int output;

  std::mutex lock;
  std::condition_variable finishedChanged;  // wakes a pause when `finished` turns true
  // Guarded by `lock`:
  std::shared_ptr<AppConnection> socket;  // the usable connection, or null
  std::optional<Bytes> lastHello;
  bool finished = false;

  // Forwards the messages of one read of the extension's stream. The greetings are stored and
  // the connection taken in one locked step, so a greeting reaches each connection exactly once:
  // directly, or by the replay of a connection published later.
  void forward(std::span<const Bytes> payloads) {
    Bytes lines;
    std::optional<Bytes> greeting;
    for (const auto& payload : payloads) {
      switch (classify(payload)) {
        case Kind::dropped:
          continue;
        case Kind::message:
          appendAsOneLine(payload, lines);
          break;
        case Kind::greeting:
          greeting = Bytes();
          appendAsOneLine(rewriteGreeting(payload, browser, origin), *greeting);
          lines += *greeting;
          break;
      }
      lines.push_back('\n');
    }
    if (lines.empty()) return;
    std::shared_ptr<AppConnection> connection;
    {
      std::lock_guard guard(lock);
      if (greeting) lastHello = std::move(greeting);
      connection = socket;
    }
    if (connection) connection->writeLines(lines);
  }

  void finish() {
    std::shared_ptr<AppConnection> connection;
    {
      std::lock_guard guard(lock);
      finished = true;
      connection = std::move(socket);
      socket.reset();
    }
    finishedChanged.notify_all();
    // Wakes the connection thread from its read. Holding the object keeps the descriptor open.
    if (connection) ::shutdown(connection->fd(), SHUT_RDWR);
  }

  // Writes `bytes` to the extension; the caller holds `lock`. A failure means the browser has
  // gone: the process ends at once.
  void writeOutputLocked(std::string_view bytes) {
    if (finished) return;  // the extension's stream has ended; the process is on its way out
    while (!bytes.empty()) {
      const ssize_t n = ::write(output, bytes.data(), bytes.size());
      if (n >= 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (errno != EINTR) {
        ::_exit(0);
      }
    }
  }

  void tellApplicationDown() {
    Bytes frame;
    appendFrame(appDownNotice, frame);
    std::lock_guard guard(lock);
    writeOutputLocked(frame);
  }

  // Pauses `retryInterval` seconds or until the relay finishes. Gives whether it is finished.
  bool pause() {
    std::unique_lock guard(lock);
    const auto isFinished = [this] { return finished; };
    if (!(retryInterval > 0)) return finished;
    if (retryInterval >= kUnboundedPauseSeconds) {
      finishedChanged.wait(guard, isFinished);
    } else {
      finishedChanged.wait_for(guard, std::chrono::duration<double>(retryInterval), isFinished);
    }
    return finished;
  }

  // Publishes a new connection and replays the greeting on it. Gives false (and drops the
  // connection) when the relay has finished meanwhile.
  bool publish(const std::shared_ptr<AppConnection>& connection) {
    // Holding the write mutex until the replay is out keeps every forwarded line behind it.
    std::lock_guard writeGuard(connection->writeMutex());
    std::optional<Bytes> greeting;
    {
      std::lock_guard guard(lock);
      if (finished) return false;
      socket = connection;
      greeting = lastHello;
    }
    if (greeting) {
      greeting->push_back('\n');
      UnixSocket::writeAll(connection->fd(), *greeting);
    }
    return true;
  }

  // Relays the application's lines to the extension until the connection ends or sends an
  // unterminated run of more than 1 MiB.
  void relayApplication(const AppConnection& connection) {
    LineDecoder decoder(ChromeFraming::maxMessageBytes);
    std::vector<char> buffer(readChunkBytes);
    Bytes frames;
    while (const auto count = UnixSocket::readChunk(connection.fd(), buffer)) {
      auto lines = decoder.push(std::string_view(buffer.data(), *count));
      if (!lines) return;
      if (lines->empty()) continue;
      frames.clear();
      for (const auto& line : *lines) appendFrame(line, frames);
      std::lock_guard guard(lock);
      writeOutputLocked(frames);
    }
  }

  void connectLoop() {
    bool told = false;  // whether the extension has heard of the current outage
    {
      std::lock_guard guard(lock);
      if (finished) return;
    }
    for (;;) {
      if (const auto fd = UnixSocket::connect(socketPath)) {
        auto connection = std::make_shared<AppConnection>(*fd);
        if (!publish(connection)) return;
        relayApplication(*connection);
        bool done;
        {
          std::lock_guard guard(lock);
          if (socket == connection) socket.reset();
          done = finished;
        }
        // Closes the descriptor unless a writer still holds the connection; it closes it then.
        connection.reset();
        if (done) return;
        tellApplicationDown();  // after every lost connection
      } else if (!told) {
        tellApplicationDown();
      }
      if (pause()) return;
      told = true;
    }
  }
};

NativeHostRelay::NativeHostRelay(std::string socketPath, std::optional<std::string> origin,
                                 std::optional<std::string> browser, int output,
                                 double retryInterval)
    : state_(std::make_shared<State>(std::move(socketPath), std::move(origin), std::move(browser),
                                     output, retryInterval)) {}

NativeHostRelay::~NativeHostRelay() {
  state_->finish();
}

const std::string& NativeHostRelay::socketPath() const {
  return state_->socketPath;
}
const std::optional<std::string>& NativeHostRelay::origin() const {
  return state_->origin;
}
const std::optional<std::string>& NativeHostRelay::browser() const {
  return state_->browser;
}
double NativeHostRelay::retryInterval() const {
  return state_->retryInterval;
}

void NativeHostRelay::run(int input) {
  std::thread([weak = std::weak_ptr<State>(state_)] {
    if (const auto state = weak.lock()) {
      try {
        state->connectLoop();
      } catch (...) {
        ::_exit(0);  // out of memory: the helper's only way out is the quiet one
      }
    }
  }).detach();

  ChromeFrameDecoder decoder(ChromeFraming::maxMessageBytes);
  std::vector<char> buffer(readChunkBytes);
  while (const auto count = UnixSocket::readChunk(input, buffer)) {
    const auto payloads = decoder.push(std::string_view(buffer.data(), *count));
    if (!payloads) break;
    state_->forward(*payloads);
  }
  state_->finish();
}

void NativeHostRelay::fromExtension(std::string_view payload) {
  const Bytes one[] = {Bytes(payload)};
  state_->forward(one);
}

std::optional<NativeHostRelay::Forward> NativeHostRelay::prepare(
    std::string_view payload, const std::optional<std::string>& browser,
    const std::optional<std::string>& origin) {
  const Kind kind = classify(payload);
  if (kind == Kind::dropped) return std::nullopt;
  Forward message;
  message.isGreeting = kind == Kind::greeting;
  appendAsOneLine(message.isGreeting ? rewriteGreeting(payload, browser, origin) : Bytes(payload),
                  message.bytes);
  return message;
}

}  // namespace browser_bridge
