#include "HeadlessChromium.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "wire/Json.hpp"

extern char** environ;

namespace velto_host {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace DemoExtension {

std::optional<fs::path> locate() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  std::vector<fs::path> candidates;
  if (!error) candidates.push_back(self.parent_path() / folderName);
#ifdef VELTO_DEMO_EXTENSION_INSTALLED
  if (!error) {
    candidates.push_back((self.parent_path() / VELTO_DEMO_EXTENSION_INSTALLED).lexically_normal());
  }
#endif
  for (const auto& candidate : candidates) {
    if (fs::is_regular_file(candidate / "manifest.json", error)) return candidate;
  }
  return std::nullopt;
}

}  // namespace DemoExtension

namespace {

std::string errnoText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// What /proc/<pid>/stat says about a process.
struct ProcStat {
  std::string name;  // the command name, at most 15 bytes
  char state = '?';
  pid_t parent = -1;
  pid_t session = -1;

  bool ended() const { return state == 'Z' || state == 'X'; }
};

std::optional<ProcStat> readProcStat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  ProcStat stat;
  stat.name = text.substr(open + 1, close - open - 1);
  long parent = 0, group = 0, session = 0;
  if (!(rest >> stat.state >> parent >> group >> session)) return std::nullopt;
  stat.parent = static_cast<pid_t>(parent);
  stat.session = static_cast<pid_t>(session);
  return stat;
}

std::vector<std::pair<pid_t, ProcStat>> allProcesses() {
  std::vector<std::pair<pid_t, ProcStat>> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (auto stat = readProcStat(pid)) found.emplace_back(pid, std::move(*stat));
  }
  return found;
}

// Whether a process belongs to the browser started as `browser`: its session, or a crash
// handler, which leaves the session and, with us as subreaper, becomes our child.
bool belongsTo(pid_t browser, const ProcStat& stat) {
  return stat.session == browser ||
         (stat.parent == ::getpid() && stat.name.starts_with("chrome_crashpad"));
}

// Reaps `pid` if it is a child of ours that has ended; harmless otherwise.
void reapIfChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) {
  }
}

// The browser's command line: the launcher (or the executable), the flags that make it headless,
// quiet and driven over the pipe, its profile, the extension, and the page it opens.
std::vector<std::string> browserArguments(const ChromiumOptions& options) {
  static constexpr const char* flags[] = {
      "--headless=new",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-breakpad",
      "--remote-debugging-pipe",
  };
  std::vector<std::string> arguments = options.launcher;
  if (arguments.empty()) arguments.push_back(options.executable.string());
  arguments.insert(arguments.end(), std::begin(flags), std::end(flags));
  if (!options.userDataDir.empty()) {
    arguments.push_back("--user-data-dir=" + options.userDataDir.string());
  }
  if (!options.extensionDir.empty()) {
    arguments.push_back("--load-extension=" + options.extensionDir.string());
  }
  arguments.push_back("about:blank");
  return arguments;
}

// This process's environment with the options' variables added or replaced, as NAME=VALUE texts
// in the order of their names.
std::vector<std::string> browserEnvironment(const ChromiumOptions& options) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : options.environment) variables[name] = value;
  std::vector<std::string> environment;
  for (const auto& [name, value] : variables) environment.push_back(name + "=" + value);
  return environment;
}

// The texts as execve takes them: their pointers, then a null pointer.
std::vector<char*> execList(std::vector<std::string>& texts) {
  std::vector<char*> list;
  for (auto& text : texts) list.push_back(text.data());
  list.push_back(nullptr);
  return list;
}

// The pipes of the protocol, opened close-on-exec.
struct ProtocolPipes {
  int commands[2] = {-1, -1};  // browser reads [0] as fd 3
  int answers[2] = {-1, -1};   // browser writes [1] as fd 4
};

std::expected<ProtocolPipes, std::string> openPipes() {
  ProtocolPipes pipes;
  if (::pipe2(pipes.commands, O_CLOEXEC) != 0) return std::unexpected(errnoText("pipe"));
  if (::pipe2(pipes.answers, O_CLOEXEC) != 0) {
    const auto text = errnoText("pipe");
    ::close(pipes.commands[0]);
    ::close(pipes.commands[1]);
    return std::unexpected(text);
  }
  return pipes;
}

// What the child does between fork and exec, where only async-signal-safe calls are allowed: a
// session of its own, the pipe ends as fds 3 and 4, standard output and error to `outputPath`,
// then the browser.
[[noreturn]] void execBrowser(pid_t parent, const ProtocolPipes& pipes, const char* outputPath,
                              char* const* argv, char* const* envp) {
  ::setsid();
  // Should this process die without closing the browser (a crash, SIGKILL), the browser goes
  // too, and with it the rest of its session.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (::getppid() != parent) ::_exit(127);
  // Move the pipe ends above 4 first so that dup2 onto 3 and 4 cannot clobber them.
  const int in = ::fcntl(pipes.commands[0], F_DUPFD, 10);
  const int out = ::fcntl(pipes.answers[1], F_DUPFD, 10);
  const int devnull = ::open("/dev/null", O_RDONLY);
  const int log = ::open(outputPath, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (in < 0 || out < 0 || devnull < 0 || log < 0) ::_exit(127);
  ::dup2(devnull, 0);
  ::dup2(log, 1);
  ::dup2(log, 2);
  ::dup2(in, 3);
  ::dup2(out, 4);
  // The browser checks that it owns every descriptor it closes: hand it no strays.
  for (int fd : {in, out, devnull, log}) ::close(fd);
  ::execve(argv[0], argv, envp);
  ::_exit(127);
}

}  // namespace

std::expected<std::unique_ptr<HeadlessChromium>, std::string> HeadlessChromium::launch(
    const ChromiumOptions& options) {
  const std::string program =
      options.launcher.empty() ? options.executable.string() : options.launcher.front();
  if (::access(program.c_str(), X_OK) != 0) {
    return std::unexpected(program + " is not an executable");
  }
  ::signal(SIGPIPE, SIG_IGN);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

  // Everything the child needs is built before fork: between fork and exec only
  // async-signal-safe calls are allowed, and this process may have other threads.
  std::vector<std::string> arguments = browserArguments(options);
  std::vector<std::string> environment = browserEnvironment(options);
  const std::vector<char*> argv = execList(arguments);
  const std::vector<char*> envp = execList(environment);
  const std::string outputPath =
      options.outputLog.empty() ? std::string("/dev/null") : options.outputLog.string();
  const auto pipes = openPipes();
  if (!pipes) return std::unexpected(pipes.error());

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const auto text = errnoText("fork");
    for (int fd : {pipes->commands[0], pipes->commands[1], pipes->answers[0], pipes->answers[1]}) {
      ::close(fd);
    }
    return std::unexpected(text);
  }
  if (pid == 0) execBrowser(parent, *pipes, outputPath.c_str(), argv.data(), envp.data());
  ::close(pipes->commands[0]);
  ::close(pipes->answers[1]);
  std::unique_ptr<HeadlessChromium> browser(new HeadlessChromium());
  browser->pid_ = pid;
  browser->toBrowser_ = pipes->commands[1];
  browser->fromBrowser_ = pipes->answers[0];
  return browser;
}

HeadlessChromium::~HeadlessChromium() {
  close();
}

std::optional<nlohmann::json> HeadlessChromium::readMessage(Clock::time_point deadline) {
  for (;;) {
    const auto end = buffer_.find('\0');
    if (end != std::string::npos) {
      auto message = nlohmann::json::parse(buffer_.substr(0, end), nullptr, false);
      buffer_.erase(0, end + 1);
      if (message.is_discarded()) continue;
      return message;
    }
    if (fromBrowser_ < 0) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd entry{fromBrowser_, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[65536];
    const ssize_t count = ::read(fromBrowser_, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      closeFd(fromBrowser_);
      return std::nullopt;
    }
    buffer_.append(chunk, static_cast<std::size_t>(count));
  }
}

std::expected<nlohmann::json, std::string> HeadlessChromium::call(
    const std::string& method, const nlohmann::json& params,
    const std::optional<std::string>& sessionId, std::chrono::milliseconds timeout) {
  if (toBrowser_ < 0) return std::unexpected("the browser's pipe is closed");
  const std::int64_t id = nextId_++;
  nlohmann::json command = {{"id", id}, {"method", method}, {"params", params}};
  if (sessionId) command["sessionId"] = *sessionId;
  std::string bytes = command.dump();
  bytes.push_back('\0');
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t written = ::write(toBrowser_, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return std::unexpected(errnoText("write to the browser"));
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto message = readMessage(deadline);
    if (!message) {
      return std::unexpected(fromBrowser_ < 0 ? "the browser closed its pipe"
                                              : method + " got no answer in time");
    }
    if (!message->contains("id") || (*message)["id"] != id) continue;
    if (message->contains("error")) {
      return std::unexpected(method + " failed: " + (*message)["error"].value("message", "?"));
    }
    return message->value("result", nlohmann::json::object());
  }
}

std::expected<void, std::string> HeadlessChromium::attachServiceWorker(
    std::string_view extensionID, std::chrono::milliseconds timeout) {
  const std::string prefix = "chrome-extension://" + std::string(extensionID) + "/";
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto targets = call("Target.getTargets");
    if (!targets) return std::unexpected(targets.error());
    for (const auto& info : (*targets)["targetInfos"]) {
      if (info.value("type", "") != "service_worker") continue;
      if (!info.value("url", "").starts_with(prefix)) continue;
      auto attached = call("Target.attachToTarget",
                           {{"targetId", info.value("targetId", "")}, {"flatten", true}});
      if (!attached) return std::unexpected(attached.error());
      session_ = attached->value("sessionId", "");
      return {};
    }
    if (Clock::now() >= deadline) {
      return std::unexpected("the service worker of " + std::string(extensionID) +
                             " did not start");
    }
    std::this_thread::sleep_for(50ms);
  }
}

std::expected<nlohmann::json, std::string> HeadlessChromium::evaluate(
    const std::string& expression, std::chrono::milliseconds timeout) {
  if (!session_) return std::unexpected("not attached to a service worker");
  auto answer = call("Runtime.evaluate",
                     {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}},
                     session_, timeout);
  if (!answer) return std::unexpected(answer.error());
  if (answer->contains("exceptionDetails")) {
    const auto& details = (*answer)["exceptionDetails"];
    std::string text = details.value("text", "exception");
    if (details.contains("exception")) {
      text += " " + details["exception"].value("description", "");
    }
    return std::unexpected(text);
  }
  return (*answer)["result"].value("value", nlohmann::json());
}

std::expected<void, std::string> HeadlessChromium::waitUntil(const std::string& expression,
                                                             std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto value = evaluate(
        expression,
        std::max<std::chrono::milliseconds>(
            1ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())));
    if (value && *value == true) return {};
    if (!value && toBrowser_ < 0) return std::unexpected(value.error());
    if (Clock::now() >= deadline) {
      return std::unexpected("still not true: " + expression +
                             (value ? "" : " (" + value.error() + ")"));
    }
    std::this_thread::sleep_for(20ms);
  }
}

std::vector<pid_t> HeadlessChromium::sessionProcesses() const {
  std::vector<pid_t> found;
  if (pid_ <= 0) return found;
  for (const auto& [pid, stat] : allProcesses()) {
    if (stat.ended() || !belongsTo(pid_, stat)) continue;
    if (pid == pid_) {
      found.insert(found.begin(), pid);
    } else {
      found.push_back(pid);
    }
  }
  return found;
}

bool HeadlessChromium::browserExited(std::chrono::milliseconds wait) {
  if (reaped_) return true;
  const auto deadline = Clock::now() + wait;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_ || (done < 0 && errno == ECHILD)) {
      reaped_ = true;
      return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

bool HeadlessChromium::close(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return true;
  if (!reaped_ && toBrowser_ >= 0) {
    (void)call("Browser.close", nlohmann::json::object(), std::nullopt, 2s);
  }
  closeFd(toBrowser_);
  closeFd(fromBrowser_);
  if (!browserExited(grace)) {
    ::kill(pid_, SIGTERM);
    if (!browserExited(3s)) {
      ::kill(pid_, SIGKILL);
      browserExited(5s);
    }
  }
  // Renderers and native hosts of the session end by themselves once the browser is gone; give
  // them a moment, then end each leftover by its id.
  const auto deadline = Clock::now() + grace;
  for (;;) {
    const auto left = sessionProcesses();
    for (pid_t pid : left) reapIfChild(pid);
    if (left.empty()) break;
    if (Clock::now() >= deadline) {
      for (pid_t pid : left) ::kill(pid, SIGKILL);
    }
    if (Clock::now() >= deadline + 5s) break;
    std::this_thread::sleep_for(20ms);
  }
  // Ended processes of the session that were handed to us as subreaper.
  for (const auto& [pid, stat] : allProcesses()) {
    if (stat.ended() && stat.parent == ::getpid() && belongsTo(pid_, stat)) reapIfChild(pid);
  }
  const bool clean = sessionProcesses().empty();
  pid_ = -1;
  return clean;
}

}  // namespace velto_host
