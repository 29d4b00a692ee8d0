// The default Workspace: hands URLs to the desktop's opener, xdg-open.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <thread>

#include "browser_bridge/Workspace.hpp"

extern char** environ;

namespace browser_bridge {
namespace {

class XdgWorkspace final : public Workspace {
 public:
  bool open(const Url& url) override {
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) return false;
    // The caller's standard output may be a protocol stream (the Safari stand-in answers on it),
    // so the opener and whatever it starts get /dev/null for all three streams.
    for (const int fd : {0, 1, 2}) {
      ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
    }
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    // Its own process group, so a terminal's Ctrl-C aimed at the caller does not reach it.
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attributes, 0);

    std::string program = "xdg-open";
    std::string argument = url.absoluteString;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (rc != 0) return false;

    // Nobody waits for the opener; a detached thread reaps it so it does not linger as a zombie.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return true;
  }
};

}  // namespace

Workspace& Workspace::shared() {
  static XdgWorkspace workspace;
  return workspace;
}

}  // namespace browser_bridge
