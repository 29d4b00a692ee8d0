// VeltoBridge: the native-messaging host that a Chromium-family browser starts for the extension.
// It relays between the browser's standard streams and the application's socket until the
// browser closes standard input, and always ends with status 0.

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "browser_bridge/BridgePaths.hpp"
#include "browser_bridge/Platform.hpp"
#include "helper/HelperStartup.hpp"
#include "helper/NativeHostRelay.hpp"
#include "helper/ParentProcess.hpp"
#include "platform/Utf8.hpp"
#include "wire/UnixSocket.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BB_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(undefined_behavior_sanitizer)
#define BB_SANITIZED 1
#endif
#endif

namespace {

using namespace browser_bridge;

// The browser reads our standard output as frames, so a stray byte there would break the stream,
// and standard error may end up in the browser's log. Descriptors 0 to 2 that the browser left
// closed get /dev/null, so that no socket can take their numbers, and standard error always goes
// to /dev/null so that no library can write there. (Sanitizer builds keep standard error for
// their reports, which tests then see.)
void settleStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int opened = ::open("/dev/null", O_RDWR);
      if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
#ifndef BB_SANITIZED
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
#endif
}

// A variable's value when it is set and not empty.
std::optional<std::string> nonEmptyVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

int main(int argc, char** argv) {
  // Buffers of large messages get mappings of their own, given back to the system as soon as
  // they are freed. (The C library would otherwise raise this threshold after the first such
  // buffer is freed and keep later ones in its heap, holding the memory of finished messages.)
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ::signal(SIGPIPE, SIG_IGN);
  settleStandardStreams();
  try {
    const auto socketVariable = nonEmptyVariable("VELTO_BRIDGE_SOCKET");
    std::string socketPath =
        socketVariable ? *socketVariable : BridgePaths::defaultSocketPath().string();
    auto origin = HelperStartup::origin(argc, argv);
    std::optional<std::string> browser;
    if (const auto browserVariable = nonEmptyVariable("VELTO_BRIDGE_BROWSER")) {
      browser = repairedUtf8(*browserVariable);
    } else if (auto sandboxed = Platform::current().sandboxedBrowser()) {
      // Inside a Flatpak or Snap sandbox the browser's process is out of sight; the sandbox
      // names the browser instead.
      browser = std::move(sandboxed);
    } else {
      browser = ParentProcess::browserBundleID(::getppid());
    }
    const double retry = HelperStartup::retrySeconds(std::getenv("VELTO_BRIDGE_RETRY_SECONDS"));

    NativeHostRelay relay(std::move(socketPath), std::move(origin), std::move(browser),
                          STDOUT_FILENO, retry);
    relay.run(STDIN_FILENO);
  } catch (...) {
    // Out of memory or no thread: nothing can be relayed, and the exit status is always 0.
  }
  // At once: the connection thread may be inside a read or a pause. Standard output is written
  // with write(2) only, so nothing is waiting in a buffer.
  ::_exit(0);
}
