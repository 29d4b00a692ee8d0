#include "service/Acceptor.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/System.hpp"

namespace browser_bridge {
namespace {

// How long the listeners rest when the process or system is out of descriptors or memory, so that
// a pending connection that cannot be accepted does not spin the loop.
constexpr std::chrono::milliseconds acceptBackoff{50};
// How long a shortage of descriptors may last before pending connections are taken with the
// reserve descriptor and closed: a passing shortage delays a peer, a lasting one refuses it
// rather than leaving it to wait unanswered.
constexpr std::chrono::milliseconds refuseAfter{1'000};

bool outOfDescriptors(int error) {
  return error == EMFILE || error == ENFILE;
}

bool outOfResources(int error) {
  return outOfDescriptors(error) || error == ENOBUFS || error == ENOMEM;
}

int openReserve() {
  return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

}  // namespace

Acceptor::Acceptor(asio::io_context& io, Admit admit)
    : io_(io), admit_(std::move(admit)), retry_(io), reserve_(openReserve()) {}

Acceptor::~Acceptor() {
  if (reserve_ >= 0) ::close(reserve_);
}

void Acceptor::holdReserve() {
  if (reserve_ < 0) reserve_ = openReserve();
}

int Acceptor::add(ListenerID id, int fd, std::optional<Peer> peer) {
  auto listener = std::make_unique<Listener>(io_, std::move(peer));
  asio::error_code error;
  listener->socket.assign(fd, error);
  if (error) {
    ::close(fd);
    return error.value();
  }
  listeners_.emplace(id, std::move(listener));
  watch(id);
  return 0;
}

void Acceptor::remove(ListenerID id) {
  const auto found = listeners_.find(id);
  if (found == listeners_.end()) return;
  // Closing withdraws the pending wait, whose handler then finds no listener; a rest that is
  // pending finds none either.
  std::unique_ptr<Listener> listener = std::move(found->second);
  listeners_.erase(found);
  asio::error_code ignored;
  listener->socket.close(ignored);
}

void Acceptor::removeAll() {
  retry_.cancel();
  resting_.clear();
  std::vector<ListenerID> listening;
  listening.reserve(listeners_.size());
  for (const auto& entry : listeners_) listening.push_back(entry.first);
  for (const ListenerID id : listening) remove(id);
}

void Acceptor::watch(ListenerID id) {
  listeners_.at(id)->socket.async_wait(asio::posix::descriptor_base::wait_read,
                                       [this, id](const asio::error_code& error) {
                                         if (error || !listeners_.contains(id)) return;
                                         acceptPending(id);
                                       });
}

// Accepts every pending connection of listener `id`, then waits for the next ones.
void Acceptor::acceptPending(ListenerID id) {
  for (;;) {
    const auto found = listeners_.find(id);
    // A callback that stopped the server, or removed this listener, ends this round.
    if (found == listeners_.end()) return;
    Listener& listener = *found->second;
    const int fd =
        ::accept4(listener.socket.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == EINTR || error == ECONNABORTED) continue;
      if (outOfDescriptors(error)) {
        const auto now = std::chrono::steady_clock::now();
        if (!shortSince_) shortSince_ = now;
        if (now - *shortSince_ >= refuseAfter) {
          const int refused = refuseWithReserve(listener);
          if (refused == 0) continue;
          if (refused == EAGAIN || refused == EWOULDBLOCK) break;
        }
      }
      if (outOfResources(error)) {
        rest(id);
        return;
      }
      break;
    }
    shortSince_.reset();
    // Only the owner may talk to the bridge: a peer of another user is shut out before it is
    // numbered or reported.
    if (!platform::peerIsOwner(fd)) {
      ::close(fd);
      continue;
    }
    admit_(fd, listener.peer);
  }
  watch(id);
}

// Out of descriptors: gives up the reserve for a moment to take one pending connection of
// `listener` and close it. Gives 0 when one was refused, else accept's error (EAGAIN: nothing was
// pending).
int Acceptor::refuseWithReserve(Listener& listener) {
  if (reserve_ < 0) {
    reserve_ = openReserve();
    return EMFILE;
  }
  ::close(reserve_);
  const int fd = ::accept4(listener.socket.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  const int error = fd < 0 ? errno : 0;
  if (fd >= 0) ::close(fd);
  reserve_ = openReserve();
  return error;
}

// Listeners that ran out of descriptors or memory rest together: what ran out is the process's or
// the system's, not one listener's.
void Acceptor::rest(ListenerID id) {
  resting_.push_back(id);
  if (resting_.size() > 1) return;
  retry_.expires_after(acceptBackoff);
  retry_.async_wait([this](const asio::error_code& error) {
    if (error) return;
    for (const ListenerID waiting : std::exchange(resting_, {})) {
      if (listeners_.contains(waiting)) acceptPending(waiting);
    }
  });
}

}  // namespace browser_bridge
