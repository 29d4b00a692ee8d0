/*
 * Passes each server event straight to its own callback or, when onEvents is set, adds it to one
 * ordered batch. The first event of a batch posts a flush to the loop, and later ones join until
 * flush() hands them on.
 */
#include "service/EventHandOver.hpp"

#include <utility>

#include <asio/post.hpp>

namespace browser_bridge {

using Event = server::Event;

void EventHandOver::opened(ConnectionID id, const Peer& peer) {
  if (owner_.onEvents) {
    gather({Event::Kind::opened, id, peer, {}});
  } else if (owner_.onOpenFrom) {
    owner_.onOpenFrom(id, peer);
  } else if (owner_.onOpen) {
    owner_.onOpen(id);
  }
}

void EventHandOver::lines(server::LineBatch batch) {
  if (owner_.onEvents) {
    gather({Event::Kind::lines, 0, {}, std::move(batch)});
  } else if (owner_.onLines) {
    owner_.onLines(std::move(batch));
  }
}

void EventHandOver::closed(ConnectionID id) {
  if (owner_.onEvents) {
    gather({Event::Kind::closed, id, {}, {}});
  } else if (owner_.onClose) {
    owner_.onClose(id);
  }
}

void EventHandOver::overdue(ConnectionID id) {
  if (owner_.onEvents) {
    gather({Event::Kind::overdue, id, {}, {}});
  } else if (owner_.onDeadline) {
    owner_.onDeadline(id);
  }
}

void EventHandOver::gather(Event event) {
  gathered_.push_back(std::move(event));
  if (std::exchange(flushAsked_, true)) return;
  asio::post(io_, [this] {
    // The flag is down if flush() was called earlier and nothing was gathered since; there is then
    // nothing to do.
    if (flushAsked_) flush();
  });
}

void EventHandOver::flush() {
  flushAsked_ = false;
  if (gathered_.empty()) return;
  // The batch is taken out before the callback runs, so events gathered during the callback start
  // the next one.
  auto events = std::exchange(gathered_, server::Events());
  gathered_.reserve(events.size());
  owner_.onEvents(std::move(events));
}

}  // namespace browser_bridge
