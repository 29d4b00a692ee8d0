#include "service/SandboxWatch.hpp"

#include "platform/ThreadSafety.hpp"
#include "service/SandboxListeners.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace browser_bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kSettle = 100ms;
constexpr auto kPollInterval = 1s;
constexpr auto kRetryInterval = 500ms;
constexpr std::uint32_t kEntryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                       IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// A folder itself, not a link to one: below a sandbox's runtime folder the sandbox may put a link
// in place of a folder, and the watch stays on the host's side of it.
bool isDirectory(const fs::path& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

struct SandboxWatch::State {
  State(std::shared_ptr<MainLoop> loop, std::vector<fs::path> folders,
        std::function<void()> changed)
      : loop(std::move(loop)),
        folders(std::move(folders)),
        changed(std::move(changed)),
        settle(io),
        retry(io) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd >= 0) {
      events.emplace(io);
      asio::error_code error;
      events->assign(fd, error);
      if (error) {
        ::close(fd);
        events.reset();
      } else {
        eventsFd = fd;
      }
    }
    if (events) {
      arm();
      wait();
    } else {
      poll();
    }
    thread = std::thread([this] { io.run(); });
  }

  ~State() {
    io.stop();
    thread.join();
  }

  void notify() {
    loop->post([changed = changed] { changed(); });
  }

  // Watches every folder, or while it is missing its nearest existing ancestor, so that its
  // creation is seen. Called again after every change, since folders come and go.
  void arm() BB_EXCLUDES(arming) {
    platform::MutexLock lock(arming);
    const int fd = eventsFd;
    for (const int watch : watches) ::inotify_rm_watch(fd, watch);
    watches.clear();
    const std::vector<fs::path>* lists[] = {&folders, &followed};
    for (const auto* list : lists) {
      for (fs::path folder : *list) {
        while (!isDirectory(folder) && folder.has_relative_path()) folder = folder.parent_path();
        const int watch = ::inotify_add_watch(fd, folder.c_str(), kEntryEvents);
        if (watch >= 0) watches.push_back(watch);
      }
    }
  }

  // On the main thread, after each update: watches the listeners' folders as they are now (an
  // update may have made a folder again), before the update has ended, so that no change after
  // it goes unseen.
  void followFolders(std::vector<fs::path> listenerFolders) BB_EXCLUDES(arming) {
    {
      platform::MutexLock lock(arming);
      followed = std::move(listenerFolders);
    }
    if (eventsFd >= 0) arm();
  }

  // On the watching thread: whether to post again soon, while the listeners are not settled.
  void retryUnless(bool settled) {
    if (settled) {
      retry.cancel();
      return;
    }
    retry.expires_after(kRetryInterval);
    retry.async_wait([this](const asio::error_code& error) {
      if (!error) notify();
    });
  }

  void wait() {
    events->async_wait(asio::posix::descriptor_base::wait_read,
                       [this](const asio::error_code& error) {
                         if (error) return;
                         if (drain()) scheduleSettle();
                         wait();
                       });
  }

  // Reads every pending event; gives whether one of them is a change. Removing a watch (arm()
  // does, and the kernel when a folder goes) queues IN_IGNORED, which is none.
  bool drain() {
    alignas(inotify_event) std::array<char, 16384> buffer;
    bool changed = false;
    for (;;) {
      const ssize_t n = ::read(events->native_handle(), buffer.data(), buffer.size());
      if (n <= 0) break;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        inotify_event event;
        std::memcpy(&event, buffer.data() + at, sizeof event);
        if ((event.mask & IN_IGNORED) == 0) changed = true;
        at += static_cast<ssize_t>(sizeof event + event.len);
      }
    }
    return changed;
  }

  void scheduleSettle() {
    if (settling) return;
    settling = true;
    settle.expires_after(kSettle);
    settle.async_wait([this](const asio::error_code& error) {
      settling = false;
      if (error) return;
      arm();
      notify();
    });
  }

  void poll() {
    settle.expires_after(kPollInterval);
    settle.async_wait([this](const asio::error_code& error) {
      if (error) return;
      notify();
      poll();
    });
  }

  const std::shared_ptr<MainLoop> loop;
  const std::vector<fs::path> folders;
  const std::function<void()> changed;
  // Touched only on the watching thread once it runs.
  asio::io_context io;
  std::optional<asio::posix::stream_descriptor> events;
  int eventsFd = -1;  // events' descriptor, set before the thread starts, also for the main thread
  asio::steady_timer settle;
  asio::steady_timer retry;
  // The watches and the listeners' folders, also armed from the main thread (followFolders).
  platform::Mutex arming;
  std::vector<fs::path> followed BB_GUARDED_BY(arming);
  std::vector<int> watches BB_GUARDED_BY(arming);
  bool settling = false;
  // Last, so that it starts once everything above exists.
  std::thread thread;
};

SandboxWatch::SandboxWatch(std::shared_ptr<MainLoop> loop, std::vector<fs::path> folders,
                           std::function<void()> changed)
    : state_(std::make_unique<State>(std::move(loop), std::move(folders), std::move(changed))) {}

SandboxWatch::~SandboxWatch() = default;

void SandboxWatch::follow(const SandboxListeners& listeners) {
  state_->followFolders(listeners.folders());
  asio::post(state_->io, [state = state_.get(), settled = listeners.settled()] {
    state->retryUnless(settled);
  });
}

}  // namespace browser_bridge
