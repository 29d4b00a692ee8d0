/*
 * Delivers each log record to one process-wide sink, or to syslog while none is set. Logger::log
 * copies the shared sink pointer under the mutex but calls the sink after releasing it, so a sink
 * may itself log or replace the sink without deadlock. The sink can therefore run on several
 * threads at once.
 */
#include "browser_bridge/Log.hpp"

#include <syslog.h>

#include <memory>
#include <mutex>

namespace browser_bridge {
namespace {

void writeToSyslog(const LogRecord& record) {
  const int priority = record.level == LogLevel::error ? LOG_ERR : LOG_NOTICE;
  ::syslog(LOG_USER | priority, "[%s:%s] %s", record.subsystem.c_str(), record.category.c_str(),
           record.message.c_str());
}

std::mutex& sinkMutex() {
  static std::mutex mutex;
  return mutex;
}

// Shared so that a record being delivered keeps its sink alive while another thread replaces it.
std::shared_ptr<const LogSink>& currentSink() {
  static std::shared_ptr<const LogSink> sink;
  return sink;
}

}  // namespace

std::string_view logLevelName(LogLevel level) {
  return level == LogLevel::error ? "error" : "default";
}

void setLogSink(LogSink sink) {
  // An empty function is stored as null, which sends later records back to syslog.
  auto replacement = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(sinkMutex());
  currentSink() = std::move(replacement);
}

void Logger::log(LogLevel level, std::string message) const {
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard lock(sinkMutex());
    sink = currentSink();
  }
  LogRecord record{level, subsystem_, category_, std::move(message)};
  if (sink) {
    (*sink)(record);
  } else {
    writeToSyslog(record);
  }
}

}  // namespace browser_bridge
