#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/Process.hpp"

namespace browser_bridge::testing {

// `velto-host serve --json` as a child process, driven through its standard input: one command a
// line, one JSON object a line of output (a "log" record, or the "reply" to a command by its line
// number). The destructor ends the process if it still runs. Use from one thread.
class ServeProcess {
 public:
  // Starts BB_BINARY_DIR/bin/velto-host serve --json with `arguments` after it and `environment`
  // changed; throws std::runtime_error when it cannot be started.
  ServeProcess(std::vector<std::string> arguments,
               std::map<std::string, std::optional<std::string>> environment);

  // Sends one command line; gives its line number.
  long command(const std::string& line);
  // Reads output lines until `match` accepts one; nothing when the output ends or nothing comes
  // for `timeout`.
  std::optional<nlohmann::json> waitFor(const std::function<bool(const nlohmann::json&)>& match,
                                        std::chrono::milliseconds timeout = 30s);
  // Whether a log record with exactly `message` comes.
  bool waitForLog(const std::string& message, std::chrono::milliseconds timeout = 30s);
  // The "result" of the reply to line `number`; nothing when no reply with a result comes.
  std::optional<nlohmann::json> result(long number, std::chrono::milliseconds timeout = 30s);

  // Whether a log record with exactly `message` was among the lines read so far.
  bool logged(const std::string& message) const;
  // Every output line read so far.
  const std::vector<nlohmann::json>& seen() const { return seen_; }
  // Closes standard input (the service stops) and waits for the exit.
  std::optional<ExitStatus> finish(std::chrono::milliseconds timeout = 20s);
  ChildProcess& process() { return process_; }

 private:
  ChildProcess process_;
  long lines_ = 0;
  std::vector<nlohmann::json> seen_;
};

}  // namespace browser_bridge::testing
