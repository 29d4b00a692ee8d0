#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "service/ServerConnection.hpp"

namespace browser_bridge {

// Which connection the server reads next. Connections are read in turn, a chunk from each before
// the next: those that became readable after a quiet spell before those still being drained, so
// a peer with a line now and then is read at once however many others flood. A connection read in
// the last turn is not quiet, even when it had nothing more then: a flooder drained to EAGAIN is
// back at once, and goes behind the others. Each connection waits at most once (its TurnPlace).
// Used on the server's thread only.
class TurnQueue {
 public:
  using ConnectionID = server::ConnectionID;

  void queue(ConnectionID id, TurnPlace& place) {
    const bool recent = place.readTurn + 1 >= turn_;
    (recent ? busy_ : fresh_).push_back(id);
    place.queued = true;
  }

  void beginTurn() { ++turn_; }

  // The connection is read now: it may be queued again.
  void reading(TurnPlace& place) const {
    place.readTurn = turn_;
    place.queued = false;
  }

  bool hasQuiet() const { return !fresh_.empty(); }
  bool empty() const { return fresh_.empty() && busy_.empty(); }

  // The next quiet connection when `quiet`, else the next one being drained; nothing when none
  // waits there.
  std::optional<ConnectionID> next(bool quiet) {
    std::deque<ConnectionID>& ready = quiet ? fresh_ : busy_;
    if (ready.empty()) return std::nullopt;
    const ConnectionID id = ready.front();
    ready.pop_front();
    return id;
  }

  void clear() {
    fresh_.clear();
    busy_.clear();
  }

 private:
  std::uint64_t turn_ = 2;          // counts the turns; a new connection (turn 0) is quiet
  std::deque<ConnectionID> fresh_;  // readable again after a quiet spell
  std::deque<ConnectionID> busy_;   // read in the last turn, maybe more to come
};

}  // namespace browser_bridge
