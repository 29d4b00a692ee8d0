#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "browser_bridge/Log.hpp"

namespace browser_bridge::testing {

// Collects the bridge's log lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    setLogSink([this](const LogRecord& record) {
      if (record.subsystem != "ai.omrik.velto" || record.category != "bridge") return;
      std::lock_guard lock(mutex_);
      records_.push_back(record);
    });
  }
  ~LogCapture() { setLogSink({}); }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& record : records_) {
      out.push_back((record.level == LogLevel::error ? "error: " : "") + record.message);
    }
    return out;
  }
  std::vector<std::string> take() {
    auto out = lines();
    std::lock_guard lock(mutex_);
    records_.clear();
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

}  // namespace browser_bridge::testing
