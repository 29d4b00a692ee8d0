#include "support/Process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace browser_bridge::testing {
namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::runtime_error systemError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

std::vector<std::string> buildEnvironment(const ProcessOptions& options) {
  std::map<std::string, std::string> variables;
  if (options.inheritEnvironment) {
    for (char** entry = environ; entry && *entry; ++entry) {
      const std::string text(*entry);
      const auto equals = text.find('=');
      if (equals == std::string::npos) continue;
      variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
  }
  for (const auto& [name, value] : options.environment) {
    if (value) {
      variables[name] = *value;
    } else {
      variables.erase(name);
    }
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : variables) result.push_back(name + "=" + value);
  return result;
}

ExitStatus decodeStatus(int raw) {
  if (WIFEXITED(raw)) return ExitStatus::exitedWith(WEXITSTATUS(raw));
  return ExitStatus{false, -1, WIFSIGNALED(raw) ? WTERMSIG(raw) : 0};
}

}  // namespace

ChildProcess::ChildProcess(const ProcessOptions& options) {
  ::signal(SIGPIPE, SIG_IGN);

  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0) throw systemError("pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw systemError("pipe");
  }
  FILE* errFile = std::tmpfile();
  if (errFile == nullptr) {
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    throw systemError("tmpfile");
  }
  stderrFd_ = ::fcntl(::fileno(errFile), F_DUPFD_CLOEXEC, 3);
  std::fclose(errFile);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, stderrFd_, STDERR_FILENO);

  // The child starts with default signal handling, whatever this process ignores.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  const std::string program = options.program.string();
  std::vector<std::string> argumentTexts{program};
  argumentTexts.insert(argumentTexts.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (auto& text : argumentTexts) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<std::string> environmentTexts = buildEnvironment(options);
  std::vector<char*> envp;
  for (auto& text : environmentTexts) envp.push_back(text.data());
  envp.push_back(nullptr);

  const int rc =
      program.find('/') == std::string::npos
          ? ::posix_spawnp(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data())
          : ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  ::close(out[1]);
  stdinFd_ = in[1];
  stdoutFd_ = out[0];
  if (rc != 0) {
    closeFd(stdinFd_);
    closeFd(stdoutFd_);
    closeFd(stderrFd_);
    pid_ = -1;
    errno = rc;
    throw systemError("posix_spawn " + program);
  }
  ::fcntl(stdinFd_, F_SETFL, ::fcntl(stdinFd_, F_GETFL) | O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  closeStdin();
  closeFd(stdoutFd_);
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  closeFd(stderrFd_);
}

bool ChildProcess::writeStdin(std::string_view bytes, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    if (stdinFd_ < 0) return false;
    const ssize_t n = ::write(stdinFd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    pollfd pfd{stdinFd_, POLLOUT, 0};
    const int left = remainingMs(deadline);
    if (left == 0) return false;
    ::poll(&pfd, 1, left);
  }
  return true;
}

void ChildProcess::closeStdin() {
  closeFd(stdinFd_);
}

// Reads what is there into buffered_, waiting up to `deadline` for at least one byte. False at
// end of stream or timeout.
bool ChildProcess::fillBuffer(Clock::time_point deadline) {
  if (stdoutEnded_) return false;
  while (true) {
    pollfd pfd{stdoutFd_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, remainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::read(stdoutFd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      stdoutEnded_ = true;
      return false;
    }
    buffered_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    const auto newline = buffered_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return line;
    }
    if (!fillBuffer(deadline)) return std::nullopt;
  }
}

std::optional<std::string> ChildProcess::readSome(std::size_t count,
                                                  std::chrono::milliseconds timeout) {
  if (buffered_.empty() && !fillBuffer(Clock::now() + timeout)) return std::nullopt;
  std::string part = buffered_.substr(0, count);
  buffered_.erase(0, part.size());
  return part;
}

std::string ChildProcess::readStdoutToEnd(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (fillBuffer(deadline)) {
  }
  return std::exchange(buffered_, std::string());
}

std::string ChildProcess::stderrText() const {
  std::string text;
  char chunk[65536];
  off_t offset = 0;
  while (true) {
    const ssize_t n = ::pread(stderrFd_, chunk, sizeof chunk, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    offset += n;
  }
  return text;
}

std::optional<ExitStatus> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      status_ = decodeStatus(raw);
      return status_;
    }
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
}

void ChildProcess::kill(int signal) {
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

ProcessResult runProcess(const ProcessOptions& options, std::string_view input,
                         std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  ChildProcess child(options);
  ProcessResult result;
  // Feed the input in a writer thread so a child that answers while it reads cannot fill the
  // output pipe and stall both sides.
  std::thread writer([&child, input, timeout] {
    child.writeStdin(input, timeout);
    child.closeStdin();
  });
  result.out = child.readStdoutToEnd(
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  auto status = child.wait(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(Clock::duration::zero(), deadline - Clock::now())));
  if (!status) {
    result.timedOut = true;
    child.kill(SIGKILL);
    status = child.wait(10s);
  }
  writer.join();
  result.status = status.value_or(ExitStatus{});
  result.err = child.stderrText();
  return result;
}

}  // namespace browser_bridge::testing
