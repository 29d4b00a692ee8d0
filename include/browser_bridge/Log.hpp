#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace browser_bridge {

enum class LogLevel { defaultLevel, error };

// "default" or "error".
std::string_view logLevelName(LogLevel level);

// One rendered log record.
struct LogRecord {
  LogLevel level = LogLevel::defaultLevel;
  std::string subsystem;
  std::string category;
  std::string message;

  bool operator==(const LogRecord&) const = default;
};

// Receives every record. Called on the thread that logs; it must not call back into the code
// that logged.
using LogSink = std::function<void(const LogRecord&)>;

// Replaces the process-wide sink; an empty function restores the default, which writes to
// syslog. Safe to call from any thread.
void setLogSink(LogSink sink);

// A log handle for one subsystem and category.
class Logger {
 public:
  Logger(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  void log(LogLevel level, std::string message) const;
  void info(std::string message) const { log(LogLevel::defaultLevel, std::move(message)); }
  void error(std::string message) const { log(LogLevel::error, std::move(message)); }

 private:
  std::string subsystem_;
  std::string category_;
};

}  // namespace browser_bridge
