/*
 * Moves and destroys line batches so that what a batch counts for in the backlog is given back
 * when it is destroyed or overwritten.
 */
#include "service/LineBacklog.hpp"

#include <utility>

namespace browser_bridge {

server::LineBatch::LineBatch(LineBatch&& other) noexcept
    : bytes_(std::move(other.bytes_)),
      lines_(std::move(other.lines_)),
      backlog_(std::move(other.backlog_)) {
  other.bytes_.clear();
  other.lines_.clear();
}

server::LineBatch& server::LineBatch::operator=(LineBatch&& other) noexcept {
  if (this != &other) {
    // What this batch held must be given back before its contents, whose sizes are the amounts,
    // are replaced.
    release();
    bytes_ = std::move(other.bytes_);
    lines_ = std::move(other.lines_);
    backlog_ = std::move(other.backlog_);
    other.bytes_.clear();
    other.lines_.clear();
  }
  return *this;
}

server::LineBatch::~LineBatch() {
  release();
}

void server::LineBatch::release() {
  if (auto backlog = std::move(backlog_)) backlog->remove(lines_.size(), bytes_.size());
}

}  // namespace browser_bridge
