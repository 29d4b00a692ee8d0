#include "helper/NativeHostRelay.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "platform/System.hpp"
#include "platform/ThreadSafety.hpp"
#include "wire/Framing.hpp"
#include "wire/GreetingRewrite.hpp"
#include "wire/MessageClassification.hpp"
#include "wire/UnixSocket.hpp"

namespace browser_bridge {
namespace {

// Pauses at least this long are waited out without a deadline (until the relay finishes); the
// clock arithmetic of a timed wait would overflow for them.
constexpr double kUnboundedPauseSeconds = 1e8;

// Kernel buffer size asked for each pipe to the browser: one largest message (the most an
// unprivileged process may ask for by default).
constexpr int kPipeBytes = 1024 * 1024;

enum : std::size_t {
  // Pieces of output shorter than this are copied into one buffer; longer ones are written from
  // where they lie (the decoder's buffer, a rewritten greeting).
  kCopyBelowBytes = 4096,
};

// The bytes of one write: small pieces copied together, large ones referred to in place, all
// written with one vectored call (a few for very many pieces). Referred bytes must stay valid
// until the batch is written. Reused from read to read, so its buffers stop growing once they
// fit one read's worth of small messages.
class OutputBatch {
 public:
  void clear() {
    copiedSize_ = 0;
    pieces_.clear();
  }
  bool empty() const { return pieces_.empty(); }

  void add(std::string_view bytes) {
    if (bytes.empty()) return;
    if (bytes.size() >= kCopyBelowBytes) {
      pieces_.push_back({bytes.data(), 0, bytes.size()});
      return;
    }
    std::memcpy(copied(bytes.size()), bytes.data(), bytes.size());
  }

  // `prefix` and `bytes` together (a frame header and its payload).
  void addAfter(std::string_view prefix, std::string_view bytes) {
    if (bytes.size() >= kCopyBelowBytes) {
      add(prefix);
      add(bytes);
      return;
    }
    char* into = copied(prefix.size() + bytes.size());
    std::memcpy(into, prefix.data(), prefix.size());
    std::memcpy(into + prefix.size(), bytes.data(), bytes.size());
  }

  // `bytes` and a line feed after them.
  void addLine(std::string_view bytes) {
    if (bytes.size() >= kCopyBelowBytes) {
      add(bytes);
      add("\n");
      return;
    }
    char* into = copied(bytes.size() + 1);
    std::memcpy(into, bytes.data(), bytes.size());
    into[bytes.size()] = '\n';
  }

  // Writes every byte to `fd`, retrying after EINTR and short writes; sockets are written with
  // MSG_NOSIGNAL. False on any other error, after which a prefix may have been written.
  bool writeTo(int fd) {
    iov_.clear();
    for (const auto& piece : pieces_) {
      const char* data = piece.external != nullptr ? piece.external : copied_.get() + piece.offset;
      iov_.push_back({const_cast<char*>(data), piece.size});
    }
    std::size_t next = 0;
    bool isSocket = true;
    while (next < iov_.size()) {
      msghdr message{};
      message.msg_iov = iov_.data() + next;
      message.msg_iovlen = std::min<std::size_t>(iov_.size() - next, IOV_MAX);
      const ssize_t n = isSocket
                            ? ::sendmsg(fd, &message, MSG_NOSIGNAL)
                            : ::writev(fd, message.msg_iov, static_cast<int>(message.msg_iovlen));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == ENOTSOCK && isSocket) {
          isSocket = false;
          continue;
        }
        return false;
      }
      // Skips what went out; a piece written in part keeps its rest.
      auto left = static_cast<std::size_t>(n);
      while (next < iov_.size() && left >= iov_[next].iov_len) left -= iov_[next++].iov_len;
      if (left > 0) {
        iov_[next].iov_base = static_cast<char*>(iov_[next].iov_base) + left;
        iov_[next].iov_len -= left;
      }
    }
    return true;
  }

 private:
  struct Piece {
    const char* external;  // null: the bytes lie in copied_ at `offset`
    std::size_t offset;
    std::size_t size;
  };
  // The copied bytes: small messages gathered for one write, kept from write to write.
  std::unique_ptr<char[]> copied_;
  std::size_t copiedSize_ = 0;
  std::size_t copiedCapacity_ = 0;
  std::vector<Piece> pieces_;
  std::vector<iovec> iov_;

  // Room for `count` more copied bytes at the end of the last piece, for the caller to write.
  char* copied(std::size_t count) {
    if (pieces_.empty() || pieces_.back().external != nullptr) {
      pieces_.push_back({nullptr, copiedSize_, 0});
    }
    pieces_.back().size += count;
    if (copiedSize_ + count > copiedCapacity_) grow(copiedSize_ + count);
    char* at = copied_.get() + copiedSize_;
    copiedSize_ += count;
    return at;
  }

  // Doubles the copied bytes' room, at least to `needed`.
  void grow(std::size_t needed) {
    const std::size_t capacity = std::max(needed, 2 * copiedCapacity_);
    auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
    if (copiedSize_ > 0) std::memcpy(bigger.get(), copied_.get(), copiedSize_);
    copied_ = std::move(bigger);
    copiedCapacity_ = capacity;
  }
};

// One connection to the application. It owns the descriptor and closes it when the last holder
// lets go, so no thread holding the object can ever write to a closed or reused descriptor.
class AppConnection {
 public:
  explicit AppConnection(int fd) : fd_(fd) {}
  ~AppConnection() { ::close(fd_); }
  AppConnection(const AppConnection&) = delete;
  AppConnection& operator=(const AppConnection&) = delete;

  int fd() const { return fd_; }

  // Writes `lines` (whole lines) under the write mutex, so that lines never interleave. The
  // result is not needed: the connection thread learns of a broken connection from its read.
  void write(OutputBatch& lines) BB_EXCLUDES(writeMutex_) {
    platform::MutexLock guard(writeMutex_);
    lines.writeTo(fd_);
  }

  // Runs `first` under the write mutex, which it may take other locks inside (never the other
  // way round): whatever it writes goes ahead of every line written later.
  template <typename First>
  auto writingFirst(First first) BB_EXCLUDES(writeMutex_) {
    platform::MutexLock guard(writeMutex_);
    return first();
  }

 private:
  const int fd_;
  platform::Mutex writeMutex_;
};

// Adds one native-messaging frame for `payload` to `out`.
void addFrame(std::string_view payload, OutputBatch& out) {
  char header[4];
  ChromeFraming::writeHeader(static_cast<std::uint32_t>(payload.size()), header);
  out.addAfter(std::string_view(header, sizeof header), payload);
}

// `bytes` as one line: a raw line feed, which in valid JSON can only be white space between
// tokens (strings hold it escaped), becomes a space, so that one message never splits into
// several lines and stays the same JSON text. Nothing when there is none to replace (the bytes
// can go as they are).
std::optional<Bytes> asOneLine(std::string_view bytes) {
  if (std::memchr(bytes.data(), '\n', bytes.size()) == nullptr) return std::nullopt;
  Bytes line(bytes);
  std::replace(line.begin(), line.end(), '\n', ' ');
  return line;
}

// Whether any of `payloads`, which lie in stream order in one buffer, may hold a line feed: one
// search over all of them and the frame headers between them, which for everyday messages
// answers for the whole read at once. True is only a maybe (a header byte may be 0x0A).
bool mayHoldLineFeed(std::span<const std::string_view> payloads) {
  if (payloads.empty()) return false;
  const char* begin = payloads.front().data();
  const char* end = payloads.back().data() + payloads.back().size();
  if (end < begin) return true;  // not in one run after all: each is asked on its own
  return std::memchr(begin, '\n', static_cast<std::size_t>(end - begin)) != nullptr;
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

  // Also guards every write to the extension (standard output). Taken after a connection's write
  // mutex when both are held (AppConnection::writingFirst), never before.
  platform::Mutex lock;
  std::condition_variable_any finishedChanged;  // wakes a pause when `finished` turns true
  std::shared_ptr<AppConnection> socket BB_GUARDED_BY(lock);  // the usable connection, or null
  std::optional<Bytes> lastHello BB_GUARDED_BY(lock);         // with its line feed
  bool finished BB_GUARDED_BY(lock) = false;

  // Forwards the messages of one read of the extension's stream (views that stay valid until
  // this returns). The greetings are stored and the connection taken in one locked step, so a
  // greeting reaches each connection exactly once: directly, or by the replay of a connection
  // published later. `toApplication` and `changedLines` (lines changed on the way, kept until
  // written; a deque never moves them) are the caller's, reused from read to read.
  void forward(std::span<const std::string_view> payloads, OutputBatch& toApplication,
               std::deque<Bytes>& changedLines) {
    toApplication.clear();
    changedLines.clear();
    std::optional<Bytes> greeting;
    const bool lineFeeds = mayHoldLineFeed(payloads);
    for (const auto payload : payloads) {
      switch (classifyMessage(payload)) {
        case MessageKind::dropped:
          continue;
        case MessageKind::message:
          if (auto line = lineFeeds ? asOneLine(payload) : std::nullopt) {
            toApplication.addLine(changedLines.emplace_back(std::move(*line)));
          } else {
            toApplication.addLine(payload);
          }
          continue;
        case MessageKind::greeting: {
          auto rewritten = rewriteGreeting(payload, browser, origin);
          if (!rewritten) continue;  // never forwarded with the extension's own identity
          rewritten->push_back('\n');
          greeting = std::move(rewritten);
          toApplication.add(changedLines.emplace_back(*greeting));
          continue;
        }
      }
    }
    if (toApplication.empty()) return;
    std::shared_ptr<AppConnection> connection;
    {
      platform::MutexLock guard(lock);
      if (greeting) lastHello = std::move(greeting);
      connection = socket;
    }
    if (connection) connection->write(toApplication);
  }

  void finish() BB_EXCLUDES(lock) {
    std::shared_ptr<AppConnection> connection;
    {
      platform::MutexLock guard(lock);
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
  void writeOutputLocked(OutputBatch& frames) BB_REQUIRES(lock) {
    if (finished) return;  // the extension's stream has ended; the process is on its way out
    if (!frames.writeTo(output)) ::_exit(0);
  }

  void tellApplicationDown() BB_EXCLUDES(lock) {
    OutputBatch frame;
    addFrame(appDownNotice, frame);
    platform::MutexLock guard(lock);
    writeOutputLocked(frame);
  }

  // Pauses `retryInterval` seconds or until the relay finishes. Gives whether it is finished.
  bool pause() BB_EXCLUDES(lock) {
    platform::MutexLock guard(lock);
    if (!(retryInterval > 0)) return finished;
    if (retryInterval >= kUnboundedPauseSeconds) {
      while (!finished) finishedChanged.wait(guard);
    } else {
      const auto until = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(retryInterval));
      while (!finished && finishedChanged.wait_until(guard, until) != std::cv_status::timeout) {
      }
    }
    return finished;
  }

  // Publishes a new connection and replays the greeting on it. Gives false (and drops the
  // connection) when the relay has finished meanwhile.
  bool publish(const std::shared_ptr<AppConnection>& connection) BB_EXCLUDES(lock) {
    // Holding the write mutex until the replay is out keeps every forwarded line behind it.
    return connection->writingFirst([&] {
      std::optional<Bytes> greeting;
      {
        platform::MutexLock guard(lock);
        if (finished) return false;
        socket = connection;
        greeting = lastHello;
      }
      if (greeting) UnixSocket::writeAll(connection->fd(), *greeting);
      return true;
    });
  }

  // Relays the application's lines to the extension until the connection ends or sends an
  // unterminated run of more than 1 MiB.
  void relayApplication(const AppConnection& connection) {
    LineDecoder decoder(ChromeFraming::maxMessageBytes);
    OutputBatch frames;
    const auto read = [fd = connection.fd()](std::span<char> room) {
      return UnixSocket::readChunk(fd, room);
    };
    while (const auto lines = decoder.pushRead(readChunkBytes, read)) {
      if (!*lines) return;
      if ((*lines)->empty()) continue;
      frames.clear();
      for (const auto line : **lines) addFrame(line, frames);
      platform::MutexLock guard(lock);
      writeOutputLocked(frames);
    }
  }

  void connectLoop() {
    bool told = false;  // whether the extension has heard of the current outage
    {
      platform::MutexLock guard(lock);
      if (finished) return;
    }
    for (;;) {
      auto fd = UnixSocket::connect(socketPath);
      // Only an application of this user is the application: a server of another user at the
      // path (in a folder others can write) gets neither the greeting nor any message.
      if (fd && !platform::peerIsOwner(*fd)) {
        ::close(*fd);
        fd.reset();
      }
      if (fd) {
        auto connection = std::make_shared<AppConnection>(*fd);
        if (!publish(connection)) return;
        relayApplication(*connection);
        bool done;
        {
          platform::MutexLock guard(lock);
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

  // Room for a whole largest message in each pipe to the browser, so that the browser, the relay
  // and the application can each move one while the next is under way. Kernel buffers, not ours;
  // a descriptor that is no pipe, or a system limit below this, leaves the size as it is.
  for (const int fd : {input, state_->output}) ::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);

  // Each read goes straight into the decoder's buffer, and the messages go on from there.
  ChromeFrameDecoder decoder(ChromeFraming::maxMessageBytes);
  OutputBatch toApplication;
  std::deque<Bytes> changedLines;
  const auto read = [input](std::span<char> room) { return UnixSocket::readChunk(input, room); };
  while (const auto payloads = decoder.pushRead(readChunkBytes, read)) {
    if (!*payloads) break;
    state_->forward(**payloads, toApplication, changedLines);
  }
  state_->finish();
}

void NativeHostRelay::fromExtension(std::string_view payload) {
  OutputBatch toApplication;
  std::deque<Bytes> changedLines;
  state_->forward(std::span<const std::string_view>(&payload, 1), toApplication, changedLines);
}

std::optional<NativeHostRelay::Forward> NativeHostRelay::prepare(
    std::string_view payload, const std::optional<std::string>& browser,
    const std::optional<std::string>& origin) {
  Forward message;
  switch (classifyMessage(payload)) {
    case MessageKind::dropped:
      return std::nullopt;
    case MessageKind::message:
      message.bytes = asOneLine(payload).value_or(Bytes(payload));
      return message;
    case MessageKind::greeting:
      auto rewritten = rewriteGreeting(payload, browser, origin);
      if (!rewritten) return std::nullopt;
      message.bytes = std::move(*rewritten);
      message.isGreeting = true;
      return message;
  }
  return std::nullopt;
}

}  // namespace browser_bridge
