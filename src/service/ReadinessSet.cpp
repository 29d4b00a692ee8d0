/*
 * Feeds epoll events to the owner's callbacks through one descriptor registered with asio. open()
 * starts a cycle in which watch() waits for the set to turn readable and take() empties it, then
 * either waits again or posts itself. Closing the set ends the cycle, since a wait that completes
 * with an error is not renewed.
 */
#include "service/ReadinessSet.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include <asio/post.hpp>

namespace browser_bridge {
namespace {

// Readiness is taken from the set this many events at a time, for at most this many rounds before
// sends, accepts and timers run.
constexpr int readyPerRound = 256;
constexpr int readyRounds = 16;

}  // namespace

ReadinessSet::ReadinessSet(asio::io_context& io, Ready ready, std::function<void()> taken)
    : io_(io), set_(io), ready_(std::move(ready)), taken_(std::move(taken)) {}

int ReadinessSet::open() {
  if (set_.is_open()) return 0;
  ++generation_;
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return errno;
  asio::error_code error;
  set_.assign(fd, error);
  // A failed assign leaves the descriptor with the caller, so it is closed here.
  if (error) {
    ::close(fd);
    return error.value();
  }
  watch();
  return 0;
}

void ReadinessSet::close() {
  asio::error_code ignored;
  set_.close(ignored);
}

bool ReadinessSet::add(int fd, ConnectionID id) {
  epoll_event event{};
  // EPOLLRDHUP has to be asked for, while epoll reports EPOLLHUP and EPOLLERR regardless.
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  event.data.u64 = static_cast<std::uint64_t>(id);
  return ::epoll_ctl(set_.native_handle(), EPOLL_CTL_ADD, fd, &event) == 0;
}

void ReadinessSet::watch() {
  set_.async_wait(asio::posix::descriptor_base::wait_read, [this](const asio::error_code& error) {
    if (!error) take();
  });
}

void ReadinessSet::take() {
  std::array<epoll_event, readyPerRound> events{};
  bool drained = false;
  for (int round = 0; round < readyRounds && !drained; ++round) {
    const int count = ::epoll_wait(set_.native_handle(), events.data(), readyPerRound, 0);
    if (count < 0 && errno == EINTR) continue;
    // A round that is not full has emptied the set: with 300 ready, 256 come first, then 44, and
    // the loop ends.
    drained = count < readyPerRound;
    for (int i = 0; i < count; ++i) {
      const epoll_event& event = events[static_cast<std::size_t>(i)];
      ready_(static_cast<ConnectionID>(event.data.u64),
             (event.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
    }
  }
  taken_();
  if (drained) {
    watch();
  } else {
    // Without the generation check, work posted before a close() and a new open() would start a
    // second cycle on the new set.
    asio::post(io_, [this, set = generation_] {
      if (set == generation_ && set_.is_open()) take();
    });
  }
}

}  // namespace browser_bridge
