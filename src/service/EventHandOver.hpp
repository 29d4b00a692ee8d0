#pragma once

// How the socket server's events reach its owner. Without onEvents each event goes to its own
// callback at once. With it, the events of one turn of the server's thread are gathered in order
// and handed on together: at the end of the loop's turn that gathered the first of them, or
// earlier where the reader says so (a quiet peer's lines, a full batch, the end of a read turn).
// On the server's loop thread only.

#include <asio/io_context.hpp>

#include "service/ServerVocabulary.hpp"

namespace browser_bridge {

class EventHandOver {
 public:
  using ConnectionID = server::ConnectionID;
  using Peer = server::Peer;

  EventHandOver(asio::io_context& io, server::Callbacks& owner) : io_(io), owner_(owner) {}
  EventHandOver(const EventHandOver&) = delete;
  EventHandOver& operator=(const EventHandOver&) = delete;

  // Whether lines go on in batches (onEvents or onLines), rather than one by one to onLine.
  bool batches() const { return owner_.onEvents || owner_.onLines; }
  // Whether greeting deadlines are kept.
  bool keepsDeadlines() const { return owner_.onEvents || owner_.onDeadline; }

  void opened(ConnectionID id, const Peer& peer);
  void lines(server::LineBatch batch);
  void closed(ConnectionID id);
  void overdue(ConnectionID id);

  // Hands on what is gathered, now.
  void flush();

 private:
  // Gathers `event`; the first of a turn asks for a flush after the loop's work at hand.
  void gather(server::Event event);

  asio::io_context& io_;
  server::Callbacks& owner_;
  server::Events gathered_;
  bool flushAsked_ = false;
};

}  // namespace browser_bridge
