// The service at scale, measured from outside: `velto-host serve` runs as a child process, and
// this program opens up to 10,000 Unix-socket connections straight to it, greets on each as the
// helper does, streams tap reports and mixed messages, and asks for tap verdicts through the
// serve command "verdict <ms>" while peers flood. A newline-counting epoll sink, in its own
// process, takes the same streams in the same run as the floor.
//
// Every clock starts before the connections are made, and the service's answers to the peers are
// read on a thread of their own (Drain), as a browser's helpers would read them.
//
// Usage: scale_bench [soak-seconds [part]]   (soak default 60, 0 skips it; part: greeting,
// ingest, verdicts, memory or soak, default all). SCALE_BENCH_HOST names another build's
// velto-host to measure in place of this build's.
// Figures go into bench/README.md.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "wire/UnixSocket.hpp"

using namespace browser_bridge;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Each measurement starts its own Host, opens connections to its socket and pushes lines through
// them, then prints one line of figures. Control goes to the child through its standard input;
// what it did comes back through its standard output, where Host's reader thread turns log lines
// into counters and replies that the measuring thread waits on. CPU time and memory are read from
// the child's /proc entries. The measurements run one after another in one temporary folder and
// reuse the same socket path, so a Host has to be gone before the next one starts.
extern char** environ;

namespace {

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Tap times are compared in another process, so they use the system clock in milliseconds since
// the epoch; elapsed times in this program come from the steady Clock instead.
long long wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The greetings and the line builders below leave out the line feed. Callers append it, because
// without one the receiver would see no complete line.
const std::string kHello =
    R"({"browser":"com.google.Chrome","ext":"1.0","key":"off","origin":"chrome-extension://jnfkhagpcedblmoijpkgfhanclebodmh/","t":"hello","v":1})";
const std::string kAltHello = R"({"browser":"com.google.Chrome","key":"Alt","t":"hello","v":1})";

std::string tapLine(long long at) {
  return R"({"at":)" + std::to_string(at) + R"(,"r":"none","t":"tap"})";
}

// Lines of the mix: a tap, an answer to nothing, a kind nobody reads, an app message.
std::string mixLine(int i, long long at) {
  // The four kinds take turns, so 20,000 lines hold 5,000 of each. Only the tap uses `at`.
  switch (i % 4) {
    case 0:
      return tapLine(at);
    case 1:
      return R"({"id":123456789,"mode":"full","ok":true,"t":"translated"})";
    case 2:
      return R"({"t":"bye","x":[1,2,3]})";
    default:
      return R"({"running":true,"t":"app","v":1})";
  }
}

// A refused connection is retried after 5 ms, up to 1,000 times, which gives a listener about five
// seconds to come up. After that the whole program exits, so callers can use the descriptor
// without a check.
int connectTo(const std::string& path) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (auto fd = UnixSocket::connect(path)) return *fd;
    std::this_thread::sleep_for(5ms);
  }
  std::fprintf(stderr, "cannot connect to %s\n", path.c_str());
  std::exit(1);
}

// Adds the flag to those already set. It stays on the descriptor, so after writeAll a plain send
// on the same connection fails instead of waiting when the buffer is full.
void setNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Writes each connection's own bytes, all connections at once through epoll, until all is
// written.
void writeAll(const std::vector<int>& fds, const std::vector<std::string>& data) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<std::size_t> done(fds.size(), 0);
  std::size_t open = 0;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    setNonBlocking(fds[i]);
    epoll_event event{};
    event.events = EPOLLOUT | EPOLLET;
    event.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &event);
    ++open;
  }
  std::vector<epoll_event> events(256);
  while (open > 0) {
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1000);
    for (int k = 0; k < n; ++k) {
      const std::size_t i = events[k].data.u64;
      while (done[i] < data[i].size()) {
        const ssize_t w =
            ::send(fds[i], data[i].data() + done[i], data[i].size() - done[i], MSG_NOSIGNAL);
        if (w <= 0) break;
        done[i] += static_cast<std::size_t>(w);
      }
      if (done[i] == data[i].size()) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
        done[i] = data[i].size() + 1;  // counted once
        --open;
      }
    }
  }
  ::close(ep);
}

// `velto-host serve` as a child: commands on its standard input, its output read on a thread.
class Host {
 public:
  Host(const std::string& program, const std::string& folder) : socket_(folder + "/host.sock") {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited the
    // write end of its own standard input, it would not see end of file when the parent closes its
    // end. The copies made by dup2 for descriptors 0 and 1 do stay open.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The environment is built from nothing, not copied from this process, so settings, data and
    // runtime files are looked for in the temporary folder and not in the user's own directories.
    std::vector<std::string> env = {"HOME=" + folder, "XDG_CONFIG_HOME=" + folder + "/config",
                                    "XDG_DATA_HOME=" + folder + "/data",
                                    "XDG_RUNTIME_DIR=" + folder, "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    // The pointers refer to the strings inside `env`, and later `args`, so neither vector may
    // change between here and the spawn.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {program, "serve", "--socket", socket_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      std::fprintf(stderr, "cannot run %s\n", program.c_str());
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends are closed in this process by now, so the child's exit closes the last
    // write end of its output and the reader gets end of file.
    stdin_ = in[1];
    stdout_ = out[0];
    // Reading starts before the wait for the socket file, so start-up output cannot fill the pipe
    // and stall the child. The file may appear slightly before connections are accepted;
    // connectTo's retries bridge that gap.
    reader_ = std::thread([this] { read(); });
    while (!std::filesystem::exists(socket_)) std::this_thread::sleep_for(5ms);
  }

  // The order matters: the child is asked to quit and loses its standard input, then is reaped.
  // Its exit ends the reader's loop, and the output pipe is closed after the join because the
  // reader uses it until then. A child that does not exit would block here.
  ~Host() {
    command("quit");
    ::close(stdin_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reader_.join();
    ::close(stdout_);
  }

  const std::string& socket() const { return socket_; }

  // Sends a command; returns its line number.
  long command(const std::string& text) {
    // One call must be one line, so `text` may hold no line feed. The count starts at 1 and goes
    // up with each command, which is how a reply such as "[3] verdict mine" is matched to the
    // third command. The counter is not atomic: commands come from one thread.
    const std::string line = text + "\n";
    (void)!::write(stdin_, line.data(), line.size());
    return ++lineNumber_;
  }

  long hellos() const { return hellos_.load(); }
  long closes() const { return closes_.load(); }

  // The counts run over the host's whole life and are not reset, so callers pass a total, not an
  // increase. Neither wait has a time limit.
  void waitCloses(long count) {
    while (closes_.load() < count) std::this_thread::sleep_for(200us);
  }

  void waitHellos(long count) {
    while (hellos_.load() < count) std::this_thread::sleep_for(200us);
  }

  // The reply to line `number` and when it came.
  std::pair<std::string, Clock::time_point> waitReply(long number) {
    // The condition is tested before sleeping, so a reply that arrived ahead of this call is
    // returned at once. Without a reply the wait does not end.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return replies_.contains(number); });
    return replies_[number];
  }

  // Hands out a copy made under the lock, because the reader thread may be appending at the same
  // moment.
  std::vector<long> waited() {
    std::lock_guard lock(mutex_);
    return waited_;
  }

  // CPU time of all the host's threads, from the scheduler's own accounting.
  double cpuSeconds() const {
    // The first number in a thread's schedstat is its time on the CPU in nanoseconds. Only living
    // threads are listed, so the time of a thread that ends between two readings is not in their
    // difference.
    double total = 0;
    const auto tasks = "/proc/" + std::to_string(pid_) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
      std::ifstream in(task.path() / "schedstat");
      double ns = 0;
      if (in >> ns) total += ns / 1e9;
    }
    return total;
  }

  // Resident memory in KiB.
  long rssKiB() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      // The six characters of the label are skipped and stol passes over the blanks after it. When
      // the child is gone there is no such line and the result is -1.
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
  }

 private:
  void read() {
    // Carries an unfinished line from one read to the next: after "ab\ncd", "ab" is handled and
    // "cd" waits for the rest. The loop ends at end of file or on a read error.
    std::string buffer;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos;
           start = end + 1) {
        handle(std::string_view(buffer).substr(start, end - start));
      }
      buffer.erase(0, start);
    }
  }

  // Runs on the reader thread. The first pattern that matches takes the line, and lines that match
  // none are dropped.
  void handle(std::string_view line) {
    if (line.find("bridge hello id=") != std::string_view::npos) {
      ++hellos_;
      return;
    }
    if (line.find("bridge connection closed id=") != std::string_view::npos) {
      ++closes_;
      return;
    }
    // The label is ten characters long, and stol stops at the first character after the digits, so
    // text may follow the number.
    if (const auto at = line.find("waited_ms="); at != std::string_view::npos) {
      std::lock_guard lock(mutex_);
      waited_.push_back(std::stol(std::string(line.substr(at + 10))));
      return;
    }
    if (line.starts_with("[") && line.find("] verdict ") != std::string_view::npos) {
      // For "[12] verdict mine" the number is 12, and the text starts ten characters after the
      // closing bracket: "mine".
      const long number = std::stol(std::string(line.substr(1)));
      const auto text = std::string(line.substr(line.find("] verdict ") + 10));
      std::lock_guard lock(mutex_);
      // The time is taken here, as the line is read, so a late wake-up of the waiting thread does
      // not count as latency.
      replies_[number] = {text, Clock::now()};
      changed_.notify_all();
    }
  }

  std::string socket_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  long lineNumber_ = 0;
  std::atomic<long> hellos_{0};
  std::atomic<long> closes_{0};
  // Guards replies_ and waited_, which the reader fills and the measuring thread reads. The two
  // counters are atomic and need no lock.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<long, std::pair<std::string, Clock::time_point>> replies_;
  std::vector<long> waited_;
  std::thread reader_;
};

// The floor: one epoll thread in its own process that accepts and counts line feeds, and
// writes one byte to `done` when `expected` have arrived.
struct Sink {
  Sink(const std::string& path, long long expected) : path(path) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) std::exit(1);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ::unlink(path.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4096) != 0) {
      std::exit(1);
    }
    pid = ::fork();
    if (pid == 0) {
      ::close(pipefd[0]);
      const int ep = ::epoll_create1(0);
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = listener;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &event);
      std::vector<epoll_event> events(256);
      static char buffer[65536];
      long long count = 0;
      bool told = false;
      for (;;) {
        const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
        for (int k = 0; k < n; ++k) {
          const int fd = events[k].data.fd;
          if (fd == listener) {
            for (int c; (c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
              epoll_event e{};
              e.events = EPOLLIN;
              e.data.fd = c;
              ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
            }
            continue;
          }
          const ssize_t r = ::read(fd, buffer, sizeof buffer);
          if (r <= 0) {
            ::close(fd);
            continue;
          }
          for (const char* p = buffer;
               (p = static_cast<const char*>(std::memchr(p, '\n', buffer + r - p))) != nullptr;
               ++p) {
            ++count;
          }
          if (!told && count >= expected) {
            told = true;
            (void)!::write(pipefd[1], "x", 1);
          }
        }
      }
    }
    ::close(listener);
    ::close(pipefd[1]);
    done = pipefd[0];
  }
  ~Sink() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(done);
    ::unlink(path.c_str());
  }
  void wait() const {
    char c;
    (void)!::read(done, &c, 1);
  }
  // The sink's CPU time, from the scheduler's own accounting, as the host's.
  double cpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    double ns = 0;
    return in >> ns ? ns / 1e9 : 0;
  }
  std::string path;
  pid_t pid = -1;
  int done = -1;
};

std::vector<int> openConnections(const std::string& path, int count, bool readApp) {
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) fds.push_back(connectTo(path));
  // Waits on each connection for a first chunk from the server, which shows that it has been
  // accepted and served. Pass false for the sink: it sends nothing, and the read would block
  // forever.
  if (readApp) {
    for (const int fd : fds) (void)UnixSocket::readChunk(fd, 4096);
  }
  return fds;
}

// Reads whatever the service sends to `fds` on a thread of its own, until destroyed.
class Drain {
 public:
  // Borrows the descriptors and does not close them. Their blocking mode is left alone, as each
  // recv asks not to wait.
  explicit Drain(const std::vector<int>& fds) : ep_(::epoll_create1(EPOLL_CLOEXEC)) {
    for (const int fd : fds) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = fd;
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &event);
    }
    thread_ = std::thread([this] {
      std::vector<epoll_event> events(256);
      char buffer[16384];
      while (!stop_.load()) {
        // The 50 ms limit lets the thread notice stop_ on quiet connections, so destruction takes
        // about that long at most.
        const int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 50);
        for (int k = 0; k < n; ++k) {
          const ssize_t r = ::recv(events[k].data.fd, buffer, sizeof buffer, MSG_DONTWAIT);
          if (r > 0) {
            // A connection that was closed or failed is removed. Being level-triggered, it would
            // otherwise be reported at once on each turn and keep the thread spinning.
            bytes_ += r;
          } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
            ::epoll_ctl(ep_, EPOLL_CTL_DEL, events[k].data.fd, nullptr);
          }
        }
      }
    });
  }
  ~Drain() {
    stop_ = true;
    // The thread still uses ep_ until it has ended, so the join comes before the close.
    thread_.join();
    ::close(ep_);
  }

 private:
  int ep_;
  std::atomic<bool> stop_{false};
  std::atomic<long long> bytes_{0};
  std::thread thread_;
};

void closeAll(std::vector<int>& fds) {
  for (const int fd : fds) ::close(fd);
  fds.clear();
}

// Greeting cost: N connections open, then each greets once; wall time and the host's CPU for
// the greetings.
void greeting(const std::string& host, const std::string& folder, int count) {
  Host h(host, folder);
  const double cpu0 = h.cpuSeconds();
  const auto t0 = Clock::now();
  auto fds = openConnections(h.socket(), count, false);
  Drain drain(fds);
  std::vector<std::string> data(fds.size(), kHello + "\n");
  writeAll(fds, data);
  h.waitHellos(count);
  const double wall = seconds(Clock::now() - t0);
  const double cpu = h.cpuSeconds() - cpu0;
  closeAll(fds);
  // The floor: the sink takes the same connections and greetings.
  Sink sink(folder + "/sink.sock", count);
  const double sinkCpu0 = sink.cpuSeconds();
  fds = openConnections(sink.path, count, false);
  writeAll(fds, data);
  sink.wait();
  const double sinkCpu = sink.cpuSeconds() - sinkCpu0;
  std::printf(
      "greeting N=%d (connect and greet): %.4f s wall, %.1f us CPU per connection, "
      "sink %.1f us\n",
      count, wall, cpu / count * 1e6, sinkCpu / count * 1e6);
  std::fflush(stdout);
  closeAll(fds);
}

// Ingest: each of N connections sends `perConnection` lines and then a greeting; done when every
// greeting was handled (a connection's lines are handled in order). The sink takes the same.
void ingest(const std::string& host, const std::string& folder, int count, int perConnection,
            bool mix) {
  const long long at = wallMs() - 3'600'000;
  // Each connection greets first (an ungreeted one is closed after a while) and last.
  std::vector<std::string> data(static_cast<std::size_t>(count), kHello + "\n");
  for (auto& d : data) {
    for (int i = 0; i < perConnection; ++i) d += (mix ? mixLine(i, at) : tapLine(at)) + "\n";
    d += kHello + "\n";
  }
  const double lines = static_cast<double>(count) * (perConnection + 2);
  double serviceRate = 0, sinkRate = 0, cpuPerLine = 0, sinkCpuPerLine = 0;
  {
    Host h(host, folder);
    auto fds = openConnections(h.socket(), count, true);
    const double cpu0 = h.cpuSeconds();
    const auto t0 = Clock::now();
    writeAll(fds, data);
    h.waitHellos(2 * count);
    const double wall = seconds(Clock::now() - t0);
    cpuPerLine = (h.cpuSeconds() - cpu0) / lines;
    serviceRate = lines / wall;
    closeAll(fds);
  }
  {
    Sink sink(folder + "/sink.sock", static_cast<long long>(lines));
    auto fds = openConnections(sink.path, count, false);
    const double cpu0 = sink.cpuSeconds();
    const auto t0 = Clock::now();
    writeAll(fds, data);
    sink.wait();
    sinkRate = lines / seconds(Clock::now() - t0);
    sinkCpuPerLine = (sink.cpuSeconds() - cpu0) / lines;
    closeAll(fds);
  }
  std::printf(
      "ingest %s N=%d: service %.3f M lines/s (%.3f us CPU a line), sink %.2f M lines/s "
      "(%.3f us CPU a line), ratio %.3f, CPU %.1fx the sink's\n",
      mix ? "mix" : "taps", count, serviceRate / 1e6, cpuPerLine * 1e6, sinkRate / 1e6,
      sinkCpuPerLine * 1e6, serviceRate / sinkRate, cpuPerLine / sinkCpuPerLine);
  std::fflush(stdout);
}

// Tap verdicts while 100 peers flood tap reports as fast as they can.
void verdicts(const std::string& host, const std::string& folder, int flooders, int samples) {
  Host h(host, folder);
  const int asker = connectTo(h.socket());
  (void)UnixSocket::readChunk(asker, 4096);
  UnixSocket::writeAll(asker, kAltHello + "\n");
  h.waitHellos(1);
  auto fds = openConnections(h.socket(), flooders, false);
  Drain drain(fds);
  writeAll(fds, std::vector<std::string>(fds.size(), kHello + "\n"));
  h.waitHellos(flooders + 1);
  std::string block;
  while (block.size() < 64 * 1024) block += tapLine(1000) + "\n";
  std::atomic<bool> stop{false};
  std::atomic<long long> written{0};
  std::thread flood([&] {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<std::size_t> offset(fds.size(), 0);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      setNonBlocking(fds[i]);
      epoll_event event{};
      event.events = EPOLLOUT | EPOLLET;
      event.data.u64 = i;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &event);
    }
    std::vector<epoll_event> events(256);
    while (!stop.load()) {
      const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
      for (int k = 0; k < n; ++k) {
        const std::size_t i = events[k].data.u64;
        for (;;) {
          const ssize_t w =
              ::send(fds[i], block.data() + offset[i], block.size() - offset[i], MSG_NOSIGNAL);
          if (w <= 0) break;
          written += w;
          offset[i] = (offset[i] + static_cast<std::size_t>(w)) % block.size();
        }
      }
    }
    ::close(ep);
  });
  std::this_thread::sleep_for(1s);  // the flood in full swing
  std::vector<double> latencies;
  int timeouts = 0;
  for (int i = 0; i < samples; ++i) {
    const long long tapAt = wallMs();
    const auto t0 = Clock::now();
    const long number = h.command("verdict " + std::to_string(tapAt));
    UnixSocket::writeAll(asker,
                         R"({"at":)" + std::to_string(tapAt) + R"(,"r":"mine","t":"tap"})" + "\n");
    const auto [text, when] = h.waitReply(number);
    if (text != "mine") ++timeouts;
    latencies.push_back(seconds(when - t0) * 1e3);
    std::this_thread::sleep_for(20ms);
  }
  stop = true;
  flood.join();
  std::sort(latencies.begin(), latencies.end());
  auto waited = h.waited();
  std::sort(waited.begin(), waited.end());
  const auto at = [](const auto& v, double q) {
    return v[static_cast<std::size_t>(q * (v.size() - 1))];
  };
  std::printf(
      "verdicts while %d peers flood: reply p50 %.2f ms, p99 %.2f ms, max %.2f ms; "
      "waited_ms p50 %ld, p99 %ld; %d of %d timed out; flood %.0f MB written\n",
      flooders, at(latencies, 0.5), at(latencies, 0.99), latencies.back(), at(waited, 0.5),
      at(waited, 0.99), timeouts, samples, written.load() / 1e6);
  std::fflush(stdout);
  closeAll(fds);
  ::close(asker);
}

// Resident memory per flooding connection: `count` greeted connections idle, then all of them
// flooding tap reports unpaced for three seconds; the peak over the idle figure, per connection.
void memory(const std::string& host, const std::string& folder, int count) {
  Host h(host, folder);
  auto fds = openConnections(h.socket(), count, false);
  Drain drain(fds);
  writeAll(fds, std::vector<std::string>(fds.size(), kHello + "\n"));
  h.waitHellos(count);
  std::this_thread::sleep_for(1s);
  const long idle = h.rssKiB();
  std::string block;
  while (block.size() < 64 * 1024) block += tapLine(1000) + "\n";
  for (const int fd : fds) setNonBlocking(fd);
  long peak = idle;
  const auto start = Clock::now();
  auto nextSample = start + 100ms;
  std::vector<std::size_t> offset(fds.size(), 0);
  while (Clock::now() - start < 3s) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      const ssize_t w = ::send(fds[i], block.data() + offset[i], block.size() - offset[i],
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) offset[i] = (offset[i] + static_cast<std::size_t>(w)) % block.size();
    }
    if (Clock::now() >= nextSample) {
      peak = std::max(peak, h.rssKiB());
      nextSample += 100ms;
    }
  }
  std::printf(
      "memory, %d connections flooding: RSS idle %.1f MiB, peak %.1f MiB, %.1f KiB per "
      "flooding connection\n",
      count, idle / 1024.0, peak / 1024.0, static_cast<double>(peak - idle) / count);
  std::fflush(stdout);
  closeAll(fds);
}

// Resident memory before `count` connections open and greet, and after they have all closed.
void closing(const std::string& host, const std::string& folder, int count) {
  Host h(host, folder);
  std::this_thread::sleep_for(1s);
  const long before = h.rssKiB();
  auto fds = openConnections(h.socket(), count, false);
  {
    Drain drain(fds);
    writeAll(fds, std::vector<std::string>(fds.size(), kHello + "\n"));
    h.waitHellos(count);
  }
  const long open = h.rssKiB();
  closeAll(fds);
  h.waitCloses(count);
  std::this_thread::sleep_for(1s);
  const long after = h.rssKiB();
  std::printf(
      "closing, %d connections: RSS before %.1f MiB, all open %.1f MiB, all closed %.1f "
      "MiB (%+.2f MiB)\n",
      count, before / 1024.0, open / 1024.0, after / 1024.0, (after - before) / 1024.0);
  std::fflush(stdout);
}

// 50 k lines/s from 1,000 connections for `duration`, resident memory sampled every second.
void soak(const std::string& host, const std::string& folder, int count, double duration) {
  Host h(host, folder);
  auto fds = openConnections(h.socket(), count, false);
  Drain drain(fds);
  writeAll(fds, std::vector<std::string>(fds.size(), kHello + "\n"));
  h.waitHellos(count);
  std::this_thread::sleep_for(1s);
  const long greeted = h.rssKiB();
  long peak = greeted;
  // The first tenth (the first minute of ten) against the end: a service whose memory follows
  // nothing but load stays flat between them.
  const double firstMark = std::min(60.0, duration / 10);
  long atFirstMark = -1;
  const std::string line = tapLine(wallMs()) + "\n";
  const auto start = Clock::now();
  auto nextSample = start + 1s;
  long long sent = 0;
  // Every 10 ms, one line to each of half the connections: 1,000 x 50 lines/s.
  for (int tick = 0; seconds(Clock::now() - start) < duration; ++tick) {
    for (std::size_t i = static_cast<std::size_t>(tick % 2); i < fds.size(); i += 2) {
      if (::send(fds[i], line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) ++sent;
    }
    std::this_thread::sleep_until(start + (tick + 1) * 10ms);
    if (Clock::now() >= nextSample) {
      const long now = h.rssKiB();
      peak = std::max(peak, now);
      if (atFirstMark < 0 && seconds(Clock::now() - start) >= firstMark) atFirstMark = now;
      nextSample += 1s;
    }
  }
  const long atEnd = h.rssKiB();
  const double rate = sent / seconds(Clock::now() - start);
  closeAll(fds);
  std::this_thread::sleep_for(3s);
  const long after = h.rssKiB();
  std::printf(
      "soak %.0f s, %d connections, %.1f k lines/s: RSS after greeting %.1f MiB, at "
      "%.0f s %.1f MiB, at the end %.1f MiB (%+.2f MiB), peak %.1f MiB, after all closed "
      "%.1f MiB (%+.1f MiB)\n",
      duration, count, rate / 1e3, greeted / 1024.0, firstMark, atFirstMark / 1024.0,
      atEnd / 1024.0, (atEnd - atFirstMark) / 1024.0, peak / 1024.0, after / 1024.0,
      (after - greeted) / 1024.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* usage =
      "usage: scale_bench [soak-seconds [greeting|ingest|verdicts|memory|soak|all]]\n";
  char* soakEnd = nullptr;
  const double soakSeconds = argc > 1 ? std::strtod(argv[1], &soakEnd) : 60;
  const std::string part = argc > 2 ? argv[2] : "all";
  constexpr std::string_view parts[] = {"greeting", "ingest", "verdicts", "memory", "soak", "all"};
  if (argc > 3 || (argc > 1 && (soakEnd == argv[1] || *soakEnd != '\0' || soakSeconds < 0)) ||
      std::ranges::find(parts, part) == std::end(parts)) {
    std::fputs(usage, stderr);
    return 2;
  }
  const auto runs = [&part](const char* name) { return part == "all" || part == name; };
  {
    std::ifstream load("/proc/loadavg");
    std::string average;
    std::getline(load, average);
    std::printf("load average at start: %s\n", average.c_str());
  }
  // The host program measured: this build's, or another build's for a comparison.
  const char* other = std::getenv("SCALE_BENCH_HOST");
  const std::string host = other != nullptr ? other : VELTO_HOST_PROGRAM;
  ::signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  std::string pattern = (std::filesystem::temp_directory_path() / "bb-scale-XXXXXX").string();
  const std::string folder = ::mkdtemp(pattern.data());

  for (const int n : {10, 500, 1'000, 4'000, 10'000}) {
    if (!runs("greeting") || static_cast<rlim_t>(n + 64) > limit.rlim_cur) continue;
    greeting(host, folder, n);
  }
  if (runs("ingest")) {
    ingest(host, folder, 100, 20'000, false);
    ingest(host, folder, 1'000, 2'000, false);
    ingest(host, folder, 100, 20'000, true);
    ingest(host, folder, 1'000, 2'000, true);
  }
  if (runs("verdicts")) {
    verdicts(host, folder, 100, 100);
    verdicts(host, folder, 1'000, 100);
  }
  if (runs("memory")) {
    memory(host, folder, 1'000);
    closing(host, folder, 10'000);
  }
  if (runs("soak") && soakSeconds > 0) soak(host, folder, 1'000, soakSeconds);
  std::filesystem::remove_all(folder);
}
