/*
 * Finds the line feeds in each chunk and gathers views of the lines they end, while the bytes
 * after the last one wait in the connection's tail. Both budgets are checked in hold().
 * bufferedBytes_ has to follow the tails: it goes up in hold() and down in release().
 */
#include "service/LineSplitter.hpp"

#include <cstring>
#include <unordered_map>

namespace browser_bridge {
namespace {

// The read buffer's size: a completed line's buffer larger than twice that is given back.
constexpr std::size_t keptLineBytes = 2 * 16'384;

}  // namespace

std::optional<std::span<const std::string_view>> LineSplitter::split(ConnectionID id,
                                                                     ServerConnection& connection,
                                                                     std::string_view chunk) {
  lines_.clear();
  std::size_t start = 0;
  if (!connection.tail.empty()) {
    const void* feed = std::memchr(chunk.data(), '\n', chunk.size());
    if (feed == nullptr) {
      // Without a line feed the chunk only lengthens the tail. The empty span returned then says
      // that the connection is still open, which nullopt does not.
      if (!hold(id, connection, chunk)) return std::nullopt;
      return std::span<const std::string_view>(lines_);
    }
    const auto end = static_cast<std::size_t>(static_cast<const char*>(feed) - chunk.data());
    // A tail "ab" and a chunk of "c", a line feed and "d" give the line "abc"; the loop below then
    // starts at 2 and "d" becomes the new tail.
    completed_.assign(connection.tail);
    completed_.append(chunk.substr(0, end));
    release(connection);
    addLine(completed_);
    start = end + 1;
  }
  while (start < chunk.size()) {
    const void* feed = std::memchr(chunk.data() + start, '\n', chunk.size() - start);
    if (feed == nullptr) {
      if (!hold(id, connection, chunk.substr(start))) return std::nullopt;
      break;
    }
    const auto end = static_cast<std::size_t>(static_cast<const char*>(feed) - chunk.data());
    addLine(chunk.substr(start, end - start));
    start = end + 1;
  }
  return std::span<const std::string_view>(lines_);
}

void LineSplitter::done() {
  lines_.clear();
  // Clearing would keep the capacity, so one very long line would hold its memory; the swap frees
  // it.
  if (completed_.capacity() > keptLineBytes) Bytes().swap(completed_);
}

void LineSplitter::addLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.empty()) lines_.push_back(line);
}

bool LineSplitter::hold(ConnectionID id, ServerConnection& connection, std::string_view rest) {
  // Checked before appending, so a tail of exactly maxLineBytes is still kept.
  if (connection.tail.size() + rest.size() > server::Limits::maxLineBytes) {
    lines_.clear();
    drop_(id);
    return false;
  }
  connection.tail.append(rest);
  bufferedBytes_ += rest.size();
  // The loop ends only because a drop comes back to release(), which takes the dropped tail off
  // bufferedBytes_.
  while (bufferedBytes_ > server::Limits::maxBufferedBytes) {
    const ConnectionID largest = largestOfLargestPeer();
    if (largest == id) {
      lines_.clear();
      drop_(id);
      return false;
    }
    drop_(largest);
  }
  return true;
}

// Looked for only when the buffers in all are over their budget.
LineSplitter::ConnectionID LineSplitter::largestOfLargestPeer() const {
  struct Held {
    std::size_t bytes = 0;
    ConnectionID largest = 0;
    std::size_t largestBytes = 0;
  };
  std::unordered_map<std::string_view, Held> bySandbox;
  Held most;
  const auto consider = [&most](const Held& held) {
    if (held.bytes > most.bytes) most = held;
  };
  for (const auto& [id, connection] : connections_) {
    const std::size_t bytes = connection->tail.size();
    if (bytes == 0) continue;
    if (connection->sandbox.empty()) {
      consider({bytes, id, bytes});
      continue;
    }
    // Tails of 30 and 50 bytes in one sandbox count as 80 and outweigh an unsandboxed connection
    // holding 70; the one with 50 is then returned.
    Held& held = bySandbox[connection->sandbox];
    held.bytes += bytes;
    if (bytes > held.largestBytes) {
      held.largest = id;
      held.largestBytes = bytes;
    }
  }
  for (const auto& [sandbox, held] : bySandbox) consider(held);
  return most.largest;
}

void LineSplitter::release(ServerConnection& connection) {
  bufferedBytes_ -= connection.tail.size();
  if (connection.tail.capacity() > 1'024) {
    Bytes().swap(connection.tail);
  } else {
    connection.tail.clear();
  }
}

}  // namespace browser_bridge
