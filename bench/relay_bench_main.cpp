// One relay hop between the browser and the application: the real helper program, and beside it
// `socat -b 1048576 STDIO UNIX-CONNECT:<path>` as the floor of a plain byte copy (socat's buffer as
// large as the largest message, so that it never moves smaller pieces than the helper may).
//
// The driver plays the browser on the relay's standard streams; a socket peer plays the
// application and either echoes every byte it reads, so every line comes back whole (round trip),
// or only reads (one way: the extension's messages to the application). The helper speaks
// native-messaging frames on its standard streams (4-byte length + JSON) and lines on the socket;
// socat copies bytes, so the driver speaks lines to it. Both carry the same JSON messages through
// the same peer, and the driver checks every byte that arrives; the helper additionally decodes
// frames, checks every message and re-frames every line, which is the work being priced.
//
// Instructions per message come from valgrind's callgrind (user space of the relay process, all
// of its threads): the difference of a run with 2N messages and one with N, divided by N, so that
// start-up and the greeting cancel out. They do not move with the machine's load, which moves the
// rates by 2x and more on a shared machine. Under callgrind the relay runs some 50 times slower,
// so its reads find more messages waiting than at full speed: the counts are for that pace.
//
// Usage: relay_bench [helper path] [taps|big|oneway|latency|start|instructions] (default:
// VeltoBridge next to this program, all figures). With RELAY_BENCH_KEEP set to a folder, the
// callgrind files are kept there for callgrind_annotate. The last lines weigh the helper against
// the goals: message rates at least 0.8x socat's, round-trip p50 at most socat's, peak resident
// memory after 1 MiB messages both ways at most socat's plus 2 MiB, start-up at most socat's.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "wire/Framing.hpp"
#include "wire/UnixSocket.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace browser_bridge;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "relay_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

enum class Kind { helper, socat };
const char* name(Kind kind) {
  return kind == Kind::helper ? "VeltoBridge" : "socat";
}

// How the driver writes one message for the relay under test.
std::string encode(Kind kind, std::string_view payload) {
  return kind == Kind::helper ? ChromeFraming::frame(payload) : LineFraming::frame(payload);
}

// A relay process with its standard input and output on pipes and its standard error on
// /dev/null; run under the command `under` (a profiler and its options) when that is not empty.
struct Relay {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output

  Relay(Kind kind, const std::string& helper, const std::string& socket, bool knownBrowser,
        const std::vector<std::string>& under = {}) {
    int inPipe[2], outPipe[2];
    if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args;
    if (kind == Kind::helper) {
      args = {helper, "chrome-extension://benchbenchbenchbenchbenchbenchbe/"};
    } else {
      args = {"socat", "-b", "1048576", "STDIO", "UNIX-CONNECT:" + socket};
    }
    args.insert(args.begin(), under.begin(), under.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "VELTO_BRIDGE_", 13) != 0) env.emplace_back(*e);
    }
    env.push_back("VELTO_BRIDGE_SOCKET=" + socket);
    if (knownBrowser) env.push_back("VELTO_BRIDGE_BROWSER=com.example.bench");
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = kind == Kind::helper && under.empty()
                       ? ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data())
                       : ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      errno = rc;
      fail(std::string("spawn ") + argv[0]);
    }
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    in = inPipe[1];
    out = outPipe[0];
  }

  // The processor time its threads have had so far (user and system), in nanoseconds, from the
  // scheduler's own accounting (/proc/<pid>/task/*/schedstat), which counts to the nanosecond
  // where the rusage counts in clock ticks. Threads that have ended are not in it: the relays'
  // threads live as long as the process.
  double cpuNanoseconds() const {
    double total = 0;
    std::error_code error;
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
      std::FILE* file = std::fopen((task.path() / "schedstat").c_str(), "r");
      if (file == nullptr) continue;
      unsigned long long ns = 0;
      if (std::fscanf(file, "%llu", &ns) == 1) total += static_cast<double>(ns);
      std::fclose(file);
    }
    return total;
  }

  // Its peak resident set so far in KiB (VmHWM). The rusage of a spawned child is no good here:
  // it also counts the spawning process's memory that the child shared until exec.
  long peakResidentKiB() const {
    std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (file == nullptr) return 0;
    long kib = 0;
    char line[256];
    while (std::fgets(line, sizeof line, file)) {
      if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::atol(line + 6);
    }
    std::fclose(file);
    return kib;
  }

  // Closes its standard input, drains its output and reaps it. Gives its peak resident set (KiB).
  long finish() {
    const long peak = peakResidentKiB();
    if (in >= 0) ::close(in);
    char sink[65536];
    while (::read(out, sink, sizeof sink) > 0) {
    }
    ::close(out);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return peak;
  }
};

// The application: accepts one connection and echoes every byte until the relay closes it.
class EchoPeer {
 public:
  explicit EchoPeer(const std::string& path) {
    auto fd = UnixSocket::listen(path);
    if (!fd) fail("listen " + fd.error().description());
    listener_ = *fd;
  }
  ~EchoPeer() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  // Accepts the next connection (waiting up to 10 s) and returns when it is there.
  int accept() {
    pollfd pfd{listener_, POLLIN, 0};
    if (::poll(&pfd, 1, 10'000) <= 0) fail("no connection from the relay");
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) fail("accept");
    return fd;
  }

  // Accepts and echoes on a thread of its own.
  void serveOne() {
    if (thread_.joinable()) thread_.join();
    const int fd = accept();
    thread_ = std::thread([fd] { echo(fd); });
  }

  static void echo(int fd) {
    std::vector<char> buffer(65536);
    while (const auto n = UnixSocket::readChunk(fd, buffer)) {
      if (!UnixSocket::writeAll(fd, std::string_view(buffer.data(), *n))) break;
    }
    ::close(fd);
  }

 private:
  int listener_ = -1;
  std::thread thread_;
};

bool readExactly(int fd, char* into, std::size_t count) {
  while (count > 0) {
    const ssize_t n = ::read(fd, into, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one message back in the relay's framing (its content is not needed).
void readMessage(Kind kind, int fd) {
  char c;
  if (kind == Kind::helper) {
    unsigned char header[4];
    if (!readExactly(fd, reinterpret_cast<char*>(header), 4)) fail("read header");
    std::string payload(header[0] | header[1] << 8 | header[2] << 16 | std::size_t{header[3]} << 24,
                        '\0');
    if (!readExactly(fd, payload.data(), payload.size())) fail("read payload");
  } else {
    do {
      if (!readExactly(fd, &c, 1)) fail("read line");
    } while (c != '\n');
  }
}

// Where the messages go: through the relay to an echoing application and back, or one way into
// an application that only reads.
enum class Path { roundTrip, oneWay };

// A relay connected to a fresh application peer, ready to carry messages.
struct Setup {
  EchoPeer peer;
  Relay relay;
  Kind kind;
  int application = -1;  // one way: the application's end of the connection, read by the driver

  Setup(Kind kind, const std::string& helper, const std::string& socket,
        Path path = Path::roundTrip, const std::vector<std::string>& under = {})
      : peer(socket), relay(kind, helper, socket, true, under), kind(kind) {
    if (path == Path::roundTrip) {
      peer.serveOne();
    } else {
      application = peer.accept();
    }
    // Messages before the helper has taken the connection into use would be dropped; the
    // greeting is kept and replayed, so its arrival shows that the way is open.
    const std::string hello = R"({"t":"hello","v":1,"ext":"1.0"})";
    if (!UnixSocket::writeAll(relay.in, encode(kind, hello))) fail("write hello");
    if (path == Path::roundTrip) {
      readMessage(kind, relay.out);
    } else {
      readMessage(Kind::socat, application);  // a line, rewritten by the helper
    }
  }
  long finish() {
    if (application >= 0) ::close(application);
    return relay.finish();
  }
};

// Sends `count` copies of `payload` as fast as the relay takes them while reading, on another
// thread, the echoes from the relay's output (round trip) or the lines that reach the application
// (one way); checks every byte that arrives, so a message merged, split or changed on the way
// fails the run. Gives the elapsed time and the relay's processor time meanwhile.
struct Pumped {
  double seconds;
  double cpuSeconds;
};
Pumped pump(Setup& setup, std::string_view payload, std::size_t count) {
  const std::string one = encode(setup.kind, payload);
  // What arrives: the relay's framing back from the echo, lines at the application.
  const std::string arriving = setup.application >= 0 ? LineFraming::frame(payload) : one;
  const int from = setup.application >= 0 ? setup.application : setup.relay.out;
  std::string batch;
  while (batch.size() < 256 * 1024 && batch.size() / one.size() < count) batch += one;
  const std::size_t perBatch = batch.size() / one.size();
  const std::size_t total = count * arriving.size();
  const double cpuBefore = setup.relay.cpuNanoseconds();
  const auto start = Clock::now();
  std::thread writer([&] {
    for (std::size_t sent = 0; sent < count; sent += perBatch) {
      const std::size_t n = std::min(perBatch, count - sent);
      if (!UnixSocket::writeAll(setup.relay.in, std::string_view(batch).substr(0, n * one.size())))
        fail("write");
    }
  });
  // The expected stream is `arriving` over and over; `pattern` holds enough copies of it to be
  // compared with any read in a few memcmp calls, so that checking costs the driver little.
  std::vector<char> buffer(1 << 20);
  std::string pattern;
  while (pattern.size() < buffer.size() + arriving.size()) pattern += arriving;
  std::size_t received = 0;
  while (received < total) {
    const ssize_t n = ::read(from, buffer.data(), std::min(buffer.size(), total - received));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("relay output ended early");
    const std::size_t phase = received % arriving.size();
    if (std::memcmp(buffer.data(), pattern.data() + phase, static_cast<std::size_t>(n)) != 0) {
      fail("the relay changed the bytes");
    }
    received += static_cast<std::size_t>(n);
  }
  const auto elapsed = Clock::now() - start;
  const double cpu = setup.relay.cpuNanoseconds() - cpuBefore;
  writer.join();
  return {seconds(elapsed), cpu / 1e9};
}

struct Latency {
  double p50, p99;  // microseconds
};

Latency pingPong(Setup& setup, std::string_view payload, int rounds) {
  const std::string one = encode(setup.kind, payload);
  std::vector<double> samples;
  samples.reserve(rounds);
  for (int i = 0; i < rounds + 1000; ++i) {
    const auto start = Clock::now();
    if (!UnixSocket::writeAll(setup.relay.in, one)) fail("write");
    readMessage(setup.kind, setup.relay.out);
    if (i >= 1000) samples.push_back(seconds(Clock::now() - start) * 1e6);  // after warm-up
  }
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

struct Start {
  double medianMs;
  long rssKiB;
};

// Time from spawning the relay to its connection arriving at the application, with the browser
// found through the parent processes for the helper; and the peak resident set of such a run.
Start startUp(Kind kind, const std::string& helper, const std::string& socket, int runs) {
  std::vector<double> samples;
  long rss = 0;
  for (int i = 0; i < runs; ++i) {
    EchoPeer peer(socket);
    const auto start = Clock::now();
    Relay relay(kind, helper, socket, false);
    const int fd = peer.accept();
    samples.push_back(seconds(Clock::now() - start) * 1e3);
    rss = std::max(rss, relay.peakResidentKiB());
    ::close(relay.in);
    relay.in = -1;
    EchoPeer::echo(fd);  // until the relay hangs up
    relay.finish();
  }
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], rss};
}

std::string tapPayload() {
  return R"({"at":1700000000123,"r":"none","t":"tap","x":1})";
}

std::string bigPayload() {
  std::string payload = R"({"t":"tap","pad":")";
  payload += std::string(ChromeFraming::maxMessageBytes - payload.size() - 2, 'x');
  return payload + "\"}";
}

// The instructions counted in a callgrind output file (its "totals:" or "summary:" line), or -1.
long long instructionsIn(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return -1;
  long long total = -1;
  char line[512];
  while (std::fgets(line, sizeof line, file)) {
    if (std::strncmp(line, "totals:", 7) == 0) total = std::atoll(line + 7);
    if (std::strncmp(line, "summary:", 8) == 0 && total < 0) total = std::atoll(line + 8);
  }
  std::fclose(file);
  return total;
}

// Instructions per message of the relay carrying `payload` over `path`: the difference of a run
// with 2n messages and one with n, over n. Nothing when callgrind gives no count.
std::optional<double> instructionsPerMessage(Kind kind, const std::string& helper,
                                             const std::string& socket, const std::string& folder,
                                             Path path, std::string_view payload, std::size_t n) {
  const std::string out = folder + "/callgrind.out";
  long long totals[2];
  for (std::size_t i = 0; i < 2; ++i) {
    fs::remove(out);
    Setup setup(kind, helper, socket, path,
                {"valgrind", "--tool=callgrind", "--callgrind-out-file=" + out});
    pump(setup, payload, n * (i + 1));
    setup.finish();
    totals[i] = instructionsIn(out);
    if (const char* keep = std::getenv("RELAY_BENCH_KEEP"); keep != nullptr && *keep) {
      const std::string kept = std::string(keep) + "/" + name(kind) +
                               (path == Path::oneWay ? "-oneway-" : "-roundtrip-") +
                               std::to_string(payload.size()) + "-" + std::to_string(n * (i + 1));
      fs::copy_file(out, kept, fs::copy_options::overwrite_existing);
    }
    if (totals[i] < 0) return std::nullopt;
  }
  return static_cast<double>(totals[1] - totals[0]) / static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string helper =
      argc > 1 && *argv[1]
          ? argv[1]
          : (fs::canonical("/proc/self/exe").parent_path() / "VeltoBridge").string();
  const std::string only = argc > 2 ? argv[2] : "";
  const auto wanted = [&only](const char* part) { return only.empty() || only == part; };
  char pattern[] = "/tmp/vb-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) fail("mkdtemp");
  const std::string socket = std::string(pattern) + "/app.sock";

  const std::string tap = tapPayload();
  const std::string big = bigPayload();
  constexpr std::size_t smallCount = 200'000;
  constexpr std::size_t bigCount = 48;
  constexpr int rounds = 3;

  // Rates: best of the rounds. Instructions: per message, from callgrind (one run of each count).
  struct Figures {
    double smallRate = 0, bigRate = 0;      // round trip
    double smallOneWay = 0, bigOneWay = 0;  // to the application only
    // The relay's processor time per message, best of the rounds: round trip, one way.
    double smallCpu = 0, bigCpu = 0, smallOneWayCpu = 0, bigOneWayCpu = 0;
    Latency latency{0, 0};
    long rssAfterBig = 0;
    std::optional<double> smallInstructions, bigInstructions;              // round trip
    std::optional<double> smallOneWayInstructions, bigOneWayInstructions;  // one way
  } figures[2];

  const auto best = [](double sofar, double value) {
    return sofar == 0 ? value : std::min(sofar, value);
  };
  // Best of a few rounds, helper and socat taking turns so that both meet the same machine load.
  for (int round = 0; round < rounds; ++round) {
    for (Kind kind : {Kind::helper, Kind::socat}) {
      auto& f = figures[static_cast<int>(kind)];
      if (wanted("taps") || wanted("big") || wanted("latency")) {
        Setup setup(kind, helper, socket);
        if (wanted("taps")) {
          const auto run = pump(setup, tap, smallCount);
          f.smallRate = std::max(f.smallRate, smallCount / run.seconds);
          f.smallCpu = best(f.smallCpu, run.cpuSeconds / smallCount);
        }
        if (wanted("big")) {
          const auto run = pump(setup, big, bigCount);
          f.bigRate = std::max(f.bigRate, bigCount * big.size() / 1e6 / run.seconds);
          f.bigCpu = best(f.bigCpu, run.cpuSeconds / bigCount);
        }
        if (wanted("latency")) {
          const auto latency = pingPong(setup, tap, 20'000);
          if (f.latency.p50 == 0 || latency.p50 < f.latency.p50) f.latency = latency;
        }
        f.rssAfterBig = std::max(f.rssAfterBig, setup.finish());
      }
      if (wanted("oneway")) {
        Setup setup(kind, helper, socket, Path::oneWay);
        const auto small = pump(setup, tap, smallCount);
        f.smallOneWay = std::max(f.smallOneWay, smallCount / small.seconds);
        f.smallOneWayCpu = best(f.smallOneWayCpu, small.cpuSeconds / smallCount);
        const auto large = pump(setup, big, bigCount);
        f.bigOneWay = std::max(f.bigOneWay, bigCount * big.size() / 1e6 / large.seconds);
        f.bigOneWayCpu = best(f.bigOneWayCpu, large.cpuSeconds / bigCount);
        setup.finish();
      }
    }
  }
  Start starts[2] = {};
  if (wanted("start")) {
    starts[0] = startUp(Kind::helper, helper, socket, 30);
    starts[1] = startUp(Kind::socat, helper, socket, 30);
  }
  const bool counted =
      wanted("instructions") && std::system("valgrind --version >/dev/null 2>&1") == 0;
  if (counted) {
    for (Kind kind : {Kind::helper, Kind::socat}) {
      auto& f = figures[static_cast<int>(kind)];
      const auto count = [&](Path path, std::string_view payload, std::size_t n) {
        return instructionsPerMessage(kind, helper, socket, pattern, path, payload, n);
      };
      f.smallInstructions = count(Path::roundTrip, tap, 20'000);
      f.smallOneWayInstructions = count(Path::oneWay, tap, 20'000);
      f.bigInstructions = count(Path::roundTrip, big, 4);
      f.bigOneWayInstructions = count(Path::oneWay, big, 4);
    }
  }
  fs::remove_all(pattern);

  std::printf("tap payload %zu B (frame %zu B, line %zu B); big payload %zu B\n\n", tap.size(),
              tap.size() + 4, tap.size() + 1, big.size());
  std::printf(
      "| relay | taps/s | 1 MiB msgs MB/s | taps/s one way | 1 MiB MB/s one way | RTT p50 us | "
      "RTT p99 us | start ms | peak RSS idle KiB | peak RSS after 1 MiB KiB |\n"
      "|---|---|---|---|---|---|---|---|---|---|\n");
  for (Kind kind : {Kind::helper, Kind::socat}) {
    const auto& f = figures[static_cast<int>(kind)];
    const auto& s = starts[static_cast<int>(kind)];
    std::printf("| %s | %.0f | %.0f | %.0f | %.0f | %.1f | %.1f | %.2f | %ld | %ld |\n", name(kind),
                f.smallRate, f.bigRate, f.smallOneWay, f.bigOneWay, f.latency.p50, f.latency.p99,
                s.medianMs, s.rssKiB, f.rssAfterBig);
  }
  std::printf(
      "\nProcessor time of the relay process per message (user and system, best of the rounds):\n\n"
      "| relay | tap round trip ns | tap one way ns | 1 MiB round trip us | 1 MiB one way us |\n"
      "|---|---|---|---|---|\n");
  for (Kind kind : {Kind::helper, Kind::socat}) {
    const auto& f = figures[static_cast<int>(kind)];
    std::printf("| %s | %.0f | %.0f | %.0f | %.0f |\n", name(kind), f.smallCpu * 1e9,
                f.smallOneWayCpu * 1e9, f.bigCpu * 1e6, f.bigOneWayCpu * 1e6);
  }
  const auto shown = [](const std::optional<double>& value) {
    return value ? std::to_string(static_cast<long long>(*value + 0.5)) : std::string("-");
  };
  if (counted) {
    std::printf(
        "\nInstructions per message (callgrind, the relay process):\n\n"
        "| relay | tap round trip | tap one way | 1 MiB round trip | 1 MiB one way |\n"
        "|---|---|---|---|---|\n");
    for (Kind kind : {Kind::helper, Kind::socat}) {
      const auto& f = figures[static_cast<int>(kind)];
      std::printf("| %s | %s | %s | %s | %s |\n", name(kind), shown(f.smallInstructions).c_str(),
                  shown(f.smallOneWayInstructions).c_str(), shown(f.bigInstructions).c_str(),
                  shown(f.bigOneWayInstructions).c_str());
    }
  }
  const auto& h = figures[0];
  const auto& s = figures[1];
  const auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
  // Beside a rate's ratio, the instructions per message of the same path in this run (socat's
  // user space does next to nothing for a small message: the kernel copies, so no ratio).
  const auto instructions = [&shown](const std::optional<double>& helperCount,
                                     const std::optional<double>& socatCount) {
    if (!helperCount) return std::string();
    return "; instructions per message " + shown(helperCount) + ", socat " + shown(socatCount);
  };
  std::printf("\nGoals, helper against socat in this run:\n");
  const auto rateGoal = [&](const char* what, double helperRate, double socatRate,
                            const std::optional<double>& helperCount,
                            const std::optional<double>& socatCount) {
    const double ratio = helperRate / socatRate;
    std::printf("  %s: %.2fx socat (goal >= 0.8): %s%s\n", what, ratio, verdict(ratio >= 0.8),
                instructions(helperCount, socatCount).c_str());
  };
  if (wanted("big")) {
    rateGoal("1 MiB messages, round trip", h.bigRate, s.bigRate, h.bigInstructions,
             s.bigInstructions);
  }
  if (wanted("taps")) {
    rateGoal("small messages, round trip", h.smallRate, s.smallRate, h.smallInstructions,
             s.smallInstructions);
  }
  if (wanted("oneway")) {
    rateGoal("1 MiB messages, one way", h.bigOneWay, s.bigOneWay, h.bigOneWayInstructions,
             s.bigOneWayInstructions);
    rateGoal("small messages, one way", h.smallOneWay, s.smallOneWay, h.smallOneWayInstructions,
             s.smallOneWayInstructions);
  }
  if (wanted("latency")) {
    const double ratio = h.latency.p50 / s.latency.p50;
    std::printf("  round-trip p50: %.2fx socat (goal <= 1.0): %s\n", ratio, verdict(ratio <= 1.0));
  }
  if (wanted("big")) {
    const long allowed = s.rssAfterBig + 2048;
    std::printf("  peak RSS after 1 MiB both ways: %ld KiB, socat %ld KiB + 2 MiB = %ld KiB: %s\n",
                h.rssAfterBig, s.rssAfterBig, allowed, verdict(h.rssAfterBig <= allowed));
  }
  if (wanted("start")) {
    const double ratio = starts[0].medianMs / starts[1].medianMs;
    std::printf("  start-up to first connection: %.2fx socat (goal <= 1.0): %s\n", ratio,
                verdict(ratio <= 1.0));
  }
  return 0;
}
