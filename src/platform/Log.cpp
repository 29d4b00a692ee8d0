/*
 * Passes each log record to one process-wide sink, or to syslog while none is set. Logger::log
 * copies the shared pointer under the slot's mutex and calls the sink after the lock is released,
 * so a sink may itself log or call setLogSink without deadlocking. Several threads can be inside
 * the same sink at once, so it must guard its own state.
 */
#include "browser_bridge/Log.hpp"

#include <syslog.h>

#include <memory>

#include "platform/ThreadSafety.hpp"

namespace browser_bridge {
namespace {

void writeToSyslog(const LogRecord& record) {
  const int priority = record.level == LogLevel::error ? LOG_ERR : LOG_NOTICE;
  ::syslog(LOG_USER | priority, "[%s:%s] %s", record.subsystem.c_str(), record.category.c_str(),
           record.message.c_str());
}

// The sink in force, shared so that a record being delivered keeps its sink alive while another
// thread replaces it.
struct SinkSlot {
  platform::Mutex mutex;
  std::shared_ptr<const LogSink> sink BB_GUARDED_BY(mutex);
};

SinkSlot& sinkSlot() {
  static SinkSlot slot;
  return slot;
}

}  // namespace

std::string_view logLevelName(LogLevel level) {
  return level == LogLevel::error ? "error" : "default";
}

void setLogSink(LogSink sink) {
  // An empty function is stored as null, which brings syslog back.
  auto replacement = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  SinkSlot& slot = sinkSlot();
  platform::MutexLock lock(slot.mutex);
  slot.sink = std::move(replacement);
}

void Logger::log(LogLevel level, std::string message) const {
  std::shared_ptr<const LogSink> sink;
  {
    SinkSlot& slot = sinkSlot();
    platform::MutexLock lock(slot.mutex);
    sink = slot.sink;
  }
  LogRecord record{level, subsystem_, category_, std::move(message)};
  if (sink) {
    (*sink)(record);
  } else {
    writeToSyslog(record);
  }
}

}  // namespace browser_bridge
