#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace browser_bridge::testing {

using namespace std::chrono_literals;

// How to start a child process.
struct ProcessOptions {
  // The program to run (not looked up in PATH when it holds a "/").
  std::filesystem::path program;
  // argv[1] onwards; argv[0] is the program path.
  std::vector<std::string> arguments;
  // Changes to the environment: a value sets the variable, nothing removes it.
  std::map<std::string, std::optional<std::string>> environment;
  // Whether the child starts from this process's environment (else from an empty one).
  bool inheritEnvironment = true;
};

// How a child ended.
struct ExitStatus {
  bool exited = false;  // ended by exit(); `code` holds the status
  int code = -1;
  int signal = 0;  // the signal that ended it, when it did not exit

  bool operator==(const ExitStatus&) const = default;
  static ExitStatus exitedWith(int code) { return {true, code, 0}; }
};

// A running child with its standard input and output on pipes and its standard error in an
// anonymous temporary file (so a chatty child can never block on it). Not copyable; the
// destructor kills (SIGKILL) and reaps a child that is still running. Creating one sets SIGPIPE
// to be ignored in this process, so writing to a child that has gone gives an error instead.
// Use from one thread.
class ChildProcess {
 public:
  // Starts the child; throws std::runtime_error when it cannot be started.
  explicit ChildProcess(const ProcessOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all of `bytes` to the child's standard input; false when the pipe is closed (the child
  // has closed its end or closeStdin was called) or `timeout` passed.
  bool writeStdin(std::string_view bytes, std::chrono::milliseconds timeout = 10s);
  // Closes the child's standard input (it then reads end of stream). Idempotent.
  void closeStdin();

  // The next line of standard output without its "\n"; nothing at end of stream (an unfinished
  // last line is then dropped) or when `timeout` passes first.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = 10s);
  // Up to `count` bytes of standard output as soon as at least one is there; nothing at end of
  // stream or timeout.
  std::optional<std::string> readSome(std::size_t count, std::chrono::milliseconds timeout = 10s);
  // Everything on standard output until end of stream or `timeout`.
  std::string readStdoutToEnd(std::chrono::milliseconds timeout = 10s);
  // What the child wrote to standard error so far.
  std::string stderrText() const;

  // Waits for the child to end; nothing when `timeout` passes first (the child keeps running).
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout = 10s);
  // Sends `signal` to the child if it is still running.
  void kill(int signal);

 private:
  bool fillBuffer(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  std::string buffered_;
  bool stdoutEnded_ = false;
  std::optional<ExitStatus> status_;
};

// The outcome of runProcess.
struct ProcessResult {
  ExitStatus status;
  bool timedOut = false;  // the child was killed after `timeout`
  std::string out;
  std::string err;
};

// Runs a child to its end: feeds it `input` on standard input and then closes it, collects its
// output. A child still running after `timeout` is killed and the result says so.
ProcessResult runProcess(const ProcessOptions& options, std::string_view input = {},
                         std::chrono::milliseconds timeout = 30s);

}  // namespace browser_bridge::testing
