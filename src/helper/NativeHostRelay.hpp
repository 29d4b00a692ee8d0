#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "browser_bridge/Bytes.hpp"

namespace browser_bridge {

// The helper program's relay between the extension (native-messaging frames on standard input and
// output) and the application (newline-delimited JSON on a Unix-domain socket).
//
// Two threads take part: the caller of run() reads the extension's stream and writes its messages
// to the socket; a connection thread started by run() connects, replays the last greeting, reads
// the application's lines and writes them to `output` as frames, tells the extension once per
// outage that the application is not running, and pauses `retryInterval` seconds between
// attempts.
//
// Locking. `lock` guards the current connection, the last greeting and the finished flag, and is
// held during every write to `output`, so frames to the extension never interleave. Each
// connection is a shared object owning its descriptor plus a write mutex: every line written to
// the socket (forwarded messages on the caller's thread, the greeting replay on the connection
// thread) is written whole under that mutex, and the descriptor is closed only when the last
// holder of the object lets go of it. A writer that took the connection therefore always writes
// to the descriptor it took, never to a closed one nor to a later connection that reused its
// number. The connection thread holds the new connection's write mutex from before it publishes
// the connection until the replayed greeting is out, so on every connection the greeting comes
// before any other line. Lock order: a connection's write mutex, then `lock`; the caller's thread
// never holds both.
//
// A write to `output` that fails ends the process at once with status 0 (the browser has gone).
class NativeHostRelay {
 public:
  // The application-down notice, the `app` message with `running` false.
  static constexpr std::string_view appDownNotice = R"({"running":false,"t":"app","v":1})";
  // Largest single read from either stream.
  static constexpr std::size_t readChunkBytes = 65'536;

  // What one message from the extension becomes on its way to the application.
  struct Forward {
    Bytes bytes;              // the line's bytes, without the line feed
    bool isGreeting = false;  // "t" was "hello": `bytes` is the rewritten greeting
  };

  // A relay for the application at `socketPath`, writing the extension's frames to `output`
  // (which it does not own and never closes). `origin` and `browser` are put into greetings when
  // known. A `retryInterval` of zero, a negative number or NaN means no pause between attempts.
  NativeHostRelay(std::string socketPath, std::optional<std::string> origin,
                  std::optional<std::string> browser, int output, double retryInterval);
  // Marks the relay finished and wakes the connection thread, which then ends on its own (it
  // keeps what it uses alive). It may still be finishing a write to `output`.
  ~NativeHostRelay();
  NativeHostRelay(const NativeHostRelay&) = delete;
  NativeHostRelay& operator=(const NativeHostRelay&) = delete;

  const std::string& socketPath() const;
  const std::optional<std::string>& origin() const;
  const std::optional<std::string>& browser() const;
  double retryInterval() const;

  // Starts the connection thread, then reads native-messaging frames from `input` on the calling
  // thread and passes each payload on, until the stream ends, a read fails or a frame declares
  // more than 1 MiB. Then marks the relay finished and shuts the connection down in both
  // directions (waking the connection thread), and returns. Call at most once; `input` is not
  // closed. May throw std::system_error when the thread cannot be started.
  void run(int input);

  // Passes one message from the extension (one frame's payload) to the application: a JSON object
  // with a string "t" goes out as one line, anything else is dropped silently. A greeting is
  // rewritten and kept for replay (dropped when it cannot be rewritten); while there is no
  // connection the message is dropped (the greeting stays kept). A failed socket write is ignored.
  // Thread-safe.
  void fromExtension(std::string_view payload);

  // The pure part of fromExtension(): the line to forward for `payload`, or nothing when the
  // message is dropped (see classifyMessage: not strict JSON, not an object, no string "t"). A
  // greeting ("t" "hello") is rewritten by rewriteGreeting (browser and origin set when known,
  // compact JSON with sorted keys) and dropped when that fails. Everything else goes byte for
  // byte, except that a line feed, which in valid JSON can only be white space between tokens,
  // becomes a space so that one message can never turn into several lines.
  static std::optional<Forward> prepare(std::string_view payload,
                                        const std::optional<std::string>& browser,
                                        const std::optional<std::string>& origin);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace browser_bridge
