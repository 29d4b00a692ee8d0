#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "browser_bridge/Workspace.hpp"

namespace browser_bridge::testing {

// A Workspace that opens nothing and remembers each URL it was asked to open. `result` is what
// open() answers. Safe to use from several threads.
class RecordingWorkspace : public Workspace {
 public:
  explicit RecordingWorkspace(bool result = true) : result_(result) {}

  bool open(const Url& url) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(url.absoluteString);
    return result_;
  }

  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  bool result_;
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

}  // namespace browser_bridge::testing
