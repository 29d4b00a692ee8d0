#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "browser_bridge/MainLoop.hpp"

namespace browser_bridge {

// Notices sandboxed installs that appear or disappear while the service listens, and sandbox
// sockets removed or replaced: watches the folders that Platform::installs looks into, and the
// folders of the sandboxes' sockets (SandboxListeners::folders), with inotify, each through its
// nearest existing ancestor while it does not exist (or is a link), and posts `changed` to
// `loop` (the service's main loop) once things have settled (about a tenth of a second
// after the last change). While the listeners are not settled it also posts every half second,
// so that a bind that failed is tried again until it holds. Without inotify it posts once a
// second instead. The watching runs on a thread of its own, so that the
// main thread's event loop holds no pending wait for it. Destroying it ends that thread; a
// `changed` already posted may still run, so it must hold what it needs weakly.
class SandboxListeners;

class SandboxWatch {
 public:
  SandboxWatch(std::shared_ptr<MainLoop> loop, std::vector<std::filesystem::path> folders,
               std::function<void()> changed);
  ~SandboxWatch();

  SandboxWatch(const SandboxWatch&) = delete;
  SandboxWatch& operator=(const SandboxWatch&) = delete;

  // Watches the folders of `listeners` too (in place of those it followed last), armed before it
  // returns, and posts `changed` again soon while they are not settled. Called on the main
  // thread after each update.
  void follow(const SandboxListeners& listeners);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace browser_bridge
