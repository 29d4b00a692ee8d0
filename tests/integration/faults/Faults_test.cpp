// The installer and its undoing, failed or killed at each system call of their writes in turn.
//
// `velto-host install-manifests` and `uninstall-manifests` run under strace, which makes one call
// fail (ENOSPC, EACCES, EIO) or kills the program (SIGKILL) as that call begins. The calls are
// counted in a clean run first; every call from the first one that touches the home on is an
// injection point. After each run every file of ours holds its old bytes or its new ones, the
// exit status says what happened, and one more clean run leaves exactly what should be there.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser_bridge/FileManager.hpp"
#include "browser_bridge/NativeHostManifest.hpp"
#include "support/Process.hpp"
#include "support/Sanitized.hpp"
#include "support/TempDir.hpp"
#include "wire/UnixSocket.hpp"

namespace browser_bridge {
namespace {

namespace fs = std::filesystem;
using testing::ExitStatus;
using testing::ProcessOptions;
using testing::TempDir;

const fs::path hostPath = fs::path(BB_BINARY_DIR) / "bin" / "velto-host";

// The system calls of a write, a rename and a removal, as strace names them.
const char* const kSyscalls =
    "openat,write,fsync,rename,renameat,renameat2,close,fchmod,linkat,unlinkat";
// The calls that make, replace, set the mode of and remove the service's sockets and their
// folders.
const char* const kSocketSyscalls =
    "socket,bind,listen,fchmod,chmod,fchmodat,unlink,unlinkat,rename,renameat,mkdir,mkdirat";

struct Fault {
  std::string name;    // for messages
  std::string inject;  // what follows "SYSCALL:" in strace's inject=
  bool kills;
};

using testing::kSanitized;

const Fault kFaults[] = {
    {"ENOSPC", "error=ENOSPC", false},
    {"EACCES", "error=EACCES", false},
    {"EIO", "error=EIO", false},
    {"SIGKILL", "signal=SIGKILL", true},
};

std::optional<fs::path> findStrace() {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const fs::path candidate = fs::path(folder) / "strace";
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void put(const fs::path& path, const std::string& bytes, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), mode);
}

// Every entry below `root`, links not followed: its kind, its permission bits and, for a
// regular file, its bytes with `root` itself written "~" (manifests name files in the home).
using Tree = std::map<std::string, std::string>;

Tree treeOf(const fs::path& root) {
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0) continue;
    std::string what = S_ISDIR(info.st_mode) ? "folder" : S_ISREG(info.st_mode) ? "file" : "other";
    if (S_ISREG(info.st_mode)) {
      std::string bytes = contentOf(it->path()).value_or("");
      for (auto at = bytes.find(root.string()); at != std::string::npos;
           at = bytes.find(root.string(), at)) {
        bytes.replace(at, root.string().size(), "~");
      }
      what += " " + std::to_string(info.st_mode & 07777) + " " + bytes;
    }
    tree[it->path().lexically_relative(root).string()] = std::move(what);
  }
  return tree;
}

// Sets every entry's modification time ten minutes back, as if it had been left there long ago.
void backdate(const fs::path& root) {
  const timespec times[2] = {{::time(nullptr) - 600, 0}, {::time(nullptr) - 600, 0}};
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ::utimensat(AT_FDCWD, entry.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
}

// The temporary files of our naming pattern below `root`.
std::vector<fs::path> temporaryFiles(const fs::path& root) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    for (const char* of : {NativeHostManifest::fileName.data(), "VeltoBridge"}) {
      if (FileManager::isTemporaryOf(name, of)) found.push_back(entry.path());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// A home with a native Chromium and a Flatpak Chromium, each with an older manifest, an older
// copy of the helper in the Flatpak's folder, and the helper to install at opt/VeltoBridge.
class Home {
 public:
  explicit Home(const fs::path& root) : root_(root) {}

  fs::path helper() const { return root_ / "opt/VeltoBridge"; }
  fs::path nativeManifest() const {
    return root_ / ".config/chromium/NativeMessagingHosts" / NativeHostManifest::fileName;
  }
  fs::path flatpakApp() const { return root_ / ".var/app/org.chromium.Chromium"; }
  fs::path flatpakManifest() const {
    return flatpakApp() / "config/chromium/NativeMessagingHosts" / NativeHostManifest::fileName;
  }
  fs::path copy() const { return flatpakApp() / "velto/VeltoBridge"; }

  // The three files of ours with their bytes before and after an install.
  struct Target {
    fs::path path;
    std::string before;
    std::string after;
  };
  std::vector<Target> targets() const {
    return {{nativeManifest(), NativeHostManifest::data("/opt/old/VeltoBridge"),
             NativeHostManifest::data(helper().string())},
            {flatpakManifest(), NativeHostManifest::data("/opt/old/VeltoBridge"),
             NativeHostManifest::data(copy().string())},
            {copy(), oldHelper(), newHelper()}};
  }

  static std::string oldHelper() { return "#!/bin/sh\n# helper, version 1\n"; }
  static std::string newHelper() {
    // Large enough to take more than one write on a busy pipe, small enough to copy quickly.
    return "#!/bin/sh\n# helper, version 2\n" + std::string(300 * 1024, '#') + "\n";
  }

  // Before any install of this helper: older manifests and an older copy.
  void makeOlder() const {
    fs::create_directories(root_ / "run");
    ::chmod((root_ / "run").c_str(), 0700);
    put(helper(), newHelper(), 0755);
    for (const auto& target : targets()) {
      put(target.path, target.before, target.path == copy() ? 0755 : 0644);
    }
    fs::create_directories(root_ / ".config/chromium/Default");
  }

  // After an install that a kill interrupted long ago: the new files, and a temporary file of a
  // copy beside them.
  void makeInstalledWithLeftover() const {
    makeOlder();
    for (const auto& target : targets()) {
      put(target.path, target.after, target.path == copy() ? 0755 : 0644);
    }
    put(copy().parent_path() / ".VeltoBridge.k1ll3dh3r3.tmp", newHelper().substr(0, 4096), 0755);
    backdate(root_);
  }

  ProcessOptions command(const std::vector<std::string>& arguments) const {
    ProcessOptions options;
    options.program = hostPath;
    options.arguments = arguments;
    options.environment = {
        {"HOME", root_.string()},          {"XDG_RUNTIME_DIR", (root_ / "run").string()},
        {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt},
        {"FLATPAK_ID", std::nullopt},      {"SNAP_NAME", std::nullopt},
        {"VELTO_PLATFORM_LAYOUT", "linux"}};
    return options;
  }
  std::vector<std::string> install() const {
    return {"install-manifests", "--helper", helper().string()};
  }
  static std::vector<std::string> uninstall() { return {"uninstall-manifests"}; }

  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// `velto-host` under strace: LeakSanitizer (in sanitizer builds) stops the process's threads with
// ptrace at exit, which a traced process cannot, so it looks for leaks only in untraced runs.
ProcessOptions traced(ProcessOptions options, const fs::path& strace,
                      std::vector<std::string> straceArguments,
                      const std::vector<std::string>& arguments) {
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  options.environment["ASAN_OPTIONS"] =
      std::string(sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0";
  options.program = strace;
  straceArguments.push_back(hostPath.string());
  straceArguments.insert(straceArguments.end(), arguments.begin(), arguments.end());
  options.arguments = std::move(straceArguments);
  return options;
}

// One call that strace can make fail: the n-th call of `syscall` (counted from 1).
struct Point {
  std::string syscall;
  int n;
};

// The calls of `syscalls` in a clean run of velto-host `arguments` (driven by `drive` when
// given, else run to its end), from the first one that names the home on when `fromHome`. strace
// counts each thread's calls apart, so a point is a call's number within its thread.
std::vector<Point> injectionPoints(const fs::path& strace, const Home& home,
                                   const std::vector<std::string>& arguments,
                                   const std::string& syscalls, bool fromHome,
                                   const std::function<void(testing::ChildProcess&)>& drive = {}) {
  TempDir logs;
  const fs::path log = logs / "trace";
  const ProcessOptions options =
      traced(home.command({}), strace, {"-f", "-qq", "-o", log.string(), "-e", "trace=" + syscalls},
             arguments);
  if (drive) {
    testing::ChildProcess child(options);
    drive(child);
    EXPECT_EQ(child.wait(std::chrono::minutes(2)), ExitStatus::exitedWith(0));
  } else {
    const auto run = testing::runProcess(options, {}, std::chrono::minutes(2));
    EXPECT_EQ(run.status, ExitStatus::exitedWith(0)) << run.out << run.err;
  }

  // "tid name(arguments) = result", or its start "tid name(arguments <unfinished ...>".
  static const std::regex call(R"(^(\d+)\s+([a-z0-9_]+)\()");
  std::map<std::pair<std::string, std::string>, int> counts;
  std::set<std::pair<std::string, int>> seen;
  std::vector<Point> points;
  bool reached = !fromHome;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    if (!std::regex_search(line, match, call)) continue;
    const std::string name = match[2];
    const int n = ++counts[{match[1].str(), name}];
    reached = reached || line.find(home.root().string()) != std::string::npos;
    if (reached && seen.insert({name, n}).second) points.push_back({name, n});
  }
  return points;
}

struct Injection {
  Point point;
  const Fault* fault;
};

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto found = findStrace();
    if (!found)
      GTEST_SKIP() << "strace is not installed (Debian package strace): no faults to inject";
    strace_ = *found;
  }

  // Runs every fault at every point, a few at a time, each in a home of its own made by
  // `prepare`: `perform` starts velto-host `arguments` with `traced` (strace making the point's
  // call fail or killing there) and gives what went wrong (empty: nothing).
  using Perform = std::function<std::string(const Home& home, const Injection& run,
                                            const ProcessOptions& traced)>;
  using Arguments = std::function<std::vector<std::string>(const Home&)>;
  void forEachRun(const std::vector<Point>& points, const std::function<void(const Home&)>& prepare,
                  const Arguments& arguments, const Perform& perform) {
    // A kill at every point, and one failure: the error numbers take turns along each call's
    // numbers, since no code of ours tells ENOSPC, EACCES and EIO apart; so each kind of call
    // meets each of them while the runs stay at two a point.
    std::vector<Injection> runs;
    // In a sanitizer build the runtime probes memory with write() on a pipe of its own and stops
    // the process when that fails otherwise than it expects: a failed write is not ours to see
    // there, so those points get their kill only (the optimised build fails them too).
    for (const auto& point : points) {
      if (!(kSanitized && point.syscall == "write"))
        runs.push_back({point, &kFaults[static_cast<std::size_t>(point.n) % 3]});
      runs.push_back({point, &kFaults[3]});
    }
    std::atomic<std::size_t> next{0};
    std::mutex lock;
    std::vector<std::string> problems;
    const auto work = [&] {
      for (std::size_t i = next++; i < runs.size(); i = next++) {
        const Injection& run = runs[i];
        TempDir folder;
        const Home home(folder.path());
        prepare(home);
        const ProcessOptions options =
            traced(home.command({}), strace_,
                   {"-f", "-qq", "-o", "/dev/null", "-e", "trace=" + run.point.syscall, "-e",
                    "inject=" + run.point.syscall + ":" + run.fault->inject +
                        ":when=" + std::to_string(run.point.n)},
                   arguments(home));
        std::string problem = perform(home, run, options);
        if (!problem.empty()) {
          std::lock_guard guard(lock);
          problems.push_back(run.fault->name + " at " + run.point.syscall + " #" +
                             std::to_string(run.point.n) + ": " + problem);
        }
      }
    };
    // Each run waits mostly on its child: three at once keep two cores busy.
    std::vector<std::thread> workers;
    for (int i = 0; i < 3; ++i) workers.emplace_back(work);
    for (auto& worker : workers) worker.join();
    std::sort(problems.begin(), problems.end());
    for (const auto& problem : problems) ADD_FAILURE() << problem;
    std::cout << runs.size() << " runs at " << points.size() << " injection points\n";
    RecordProperty("injection_points", static_cast<int>(points.size()));
  }

  // forEachRun for a command that runs to its end; `check` looks at the home after it.
  void runAll(
      const std::vector<Point>& points, const std::function<void(const Home&)>& prepare,
      const Arguments& arguments,
      const std::function<std::string(const Home&, const Injection&, const ExitStatus&)>& check) {
    forEachRun(points, prepare, arguments,
               [&](const Home& home, const Injection& run, const ProcessOptions& traced) {
                 const auto result = testing::runProcess(traced, {}, std::chrono::minutes(2));
                 return result.timedOut ? std::string("timed out")
                                        : check(home, run, result.status);
               });
  }

  fs::path strace_;
};

std::string describe(const ExitStatus& status) {
  return status.exited ? "exit " + std::to_string(status.code)
                       : "signal " + std::to_string(status.signal);
}

// What a run may leave: the entries of `before` and `after`, and (after a kill) temporary files
// of ours. Gives the first other entry.
std::string strangers(const Tree& now, const Tree& before, const Tree& after, bool killed) {
  for (const auto& [path, what] : now) {
    if (before.contains(path) || after.contains(path)) continue;
    const std::string name = fs::path(path).filename().string();
    const bool ours = FileManager::isTemporaryOf(name, NativeHostManifest::fileName) ||
                      FileManager::isTemporaryOf(name, "VeltoBridge");
    if (ours && killed) continue;
    return "left " + path + (ours ? " (a failed write must remove its temporary file)" : "");
  }
  return {};
}

TEST_F(Faults, EveryStepOfAnInstallLeavesOldOrNewBytesAndTheNextRunClearsTheRest) {
  // What a clean install makes of the older home: the tree every interrupted run must end in
  // after one more run.
  TempDir reference;
  const Home clean(reference.path());
  clean.makeOlder();
  const Tree before = treeOf(clean.root());
  const auto points = injectionPoints(strace_, clean, clean.install(), kSyscalls, true);
  const Tree after = treeOf(clean.root());
  for (const auto& target : clean.targets()) {
    ASSERT_EQ(contentOf(target.path), target.after) << target.path;
  }
  ASSERT_GE(points.size(), 10u) << "too few calls traced to be the installer's writes";

  runAll(
      points, [](const Home& home) { home.makeOlder(); },
      [](const Home& home) { return home.install(); },
      [&](const Home& home, const Injection& run, const ExitStatus& status) -> std::string {
        if (run.fault->kills && status.signal != SIGKILL) {
          return "the kill did not happen: " + describe(status);
        }
        if (!run.fault->kills && !status.exited) return "ended by " + describe(status);
        std::map<fs::path, bool> isNew;
        for (const auto& target : home.targets()) {
          const auto bytes = contentOf(target.path);
          if (bytes != target.before && bytes != target.after) {
            return target.path.string() + " holds neither its old nor its new bytes: " +
                   bytes.value_or("(none)").substr(0, 200);
          }
          isNew[target.path] = bytes == target.after;
          if (status == ExitStatus::exitedWith(0) && !isNew[target.path]) {
            return "success reported, but " + target.path.string() + " was not written";
          }
        }
        struct stat info {};
        if (isNew[home.copy()] &&
            (::stat(home.copy().c_str(), &info) != 0 || (info.st_mode & S_IXUSR) == 0)) {
          return "the new copy is not executable";
        }
        if (isNew[home.flatpakManifest()] && !isNew[home.copy()]) {
          return "the Flatpak's manifest names a copy that was not written";
        }
        const Tree now = treeOf(home.root());
        // Named relative to the reference home: the trees compare by relative path.
        if (auto left = strangers(now, before, after, run.fault->kills); !left.empty()) {
          return left;
        }

        // Long after: doctor shows what the kill left, and one more run clears it.
        backdate(home.root());
        const auto leftovers = temporaryFiles(home.root());
        if (!leftovers.empty()) {
          const auto doctor = testing::runProcess(
              home.command({"doctor", "--helper", home.helper().string(), "--json"}));
          // Each on the row of its install, which then says how to clear it.
          std::stringstream lines(doctor.out);
          std::size_t shown = 0;
          for (std::string line; std::getline(lines, line);) {
            const auto row = nlohmann::json::parse(line, nullptr, false);
            if (!row.is_object() || !row.contains("leftovers") || row["leftovers"].empty()) {
              continue;
            }
            if (!row["fix"].is_string()) return "doctor gives no fix for leftovers: " + line;
            for (const auto& path : row["leftovers"]) {
              shown +=
                  std::count(leftovers.begin(), leftovers.end(), fs::path(path.get<std::string>()));
            }
          }
          if (shown != leftovers.size()) {
            return "doctor shows " + std::to_string(shown) + " of " +
                   std::to_string(leftovers.size()) + " leftovers: " + doctor.out;
          }
        }
        const auto again = testing::runProcess(home.command(home.install()));
        if (again.status != ExitStatus::exitedWith(0)) {
          return "the next run failed: " + again.out + again.err;
        }
        if (treeOf(home.root()) != after) {
          const auto stay = temporaryFiles(home.root());
          return "the next run left the home otherwise than a clean run" +
                 (stay.empty() ? std::string() : ", with " + stay.front().string());
        }
        return {};
      });
}

TEST_F(Faults, EveryStepOfAnUninstallLeavesNewBytesOrNoneAndTheNextRunClearsTheRest) {
  // An installed home where an earlier install was killed while it copied the helper.
  TempDir reference;
  const Home clean(reference.path());
  clean.makeInstalledWithLeftover();
  const Tree before = treeOf(clean.root());
  const auto points = injectionPoints(strace_, clean, Home::uninstall(), kSyscalls, true);
  const Tree after = treeOf(clean.root());
  for (const auto& target : clean.targets()) ASSERT_FALSE(fs::exists(target.path));
  ASSERT_TRUE(temporaryFiles(clean.root()).empty()) << "uninstall-manifests left a temporary file";
  ASSERT_FALSE(fs::exists(clean.copy().parent_path()));
  ASSERT_GE(points.size(), 3u);

  runAll(
      points, [](const Home& home) { home.makeInstalledWithLeftover(); },
      [](const Home&) { return Home::uninstall(); },
      [&](const Home& home, const Injection& run, const ExitStatus& status) -> std::string {
        if (run.fault->kills && status.signal != SIGKILL) {
          return "the kill did not happen: " + describe(status);
        }
        if (!run.fault->kills && !status.exited) return "ended by " + describe(status);
        for (const auto& target : home.targets()) {
          const auto bytes = contentOf(target.path);
          if (bytes && bytes != target.after) {
            return target.path.string() + " holds other bytes than those installed";
          }
          if (status == ExitStatus::exitedWith(0) && bytes) {
            return "success reported, but " + target.path.string() + " is still there";
          }
        }
        if (auto left = strangers(treeOf(home.root()), before, after, false); !left.empty()) {
          return left;
        }
        const auto again = testing::runProcess(home.command(Home::uninstall()));
        if (again.status != ExitStatus::exitedWith(0)) {
          return "the next run failed: " + again.out + again.err;
        }
        if (treeOf(home.root()) != after) {
          const auto stay = temporaryFiles(home.root());
          return "the next run left the home otherwise than a clean run" +
                 (stay.empty() ? std::string() : ", with " + stay.front().string());
        }
        return {};
      });
}

// Whether something accepts connections at `path` right now.
bool answers(const fs::path& path) {
  const auto fd = UnixSocket::connect(path.string());
  if (!fd) return false;
  ::close(*fd);
  return true;
}

// Reads `velto-host serve --json` until it says whether it listens: true for "bridge listening
// at ...", false for "bridge could not listen at ...", nothing when its output ends first.
std::optional<bool> saysWhetherItListens(testing::ChildProcess& serve) {
  while (const auto line = serve.readLine(std::chrono::minutes(1))) {
    const auto value = nlohmann::json::parse(*line, nullptr, false);
    if (!value.is_object() || !value.contains("log")) continue;
    const std::string message = value["log"].value("message", "");
    if (message.starts_with("bridge listening at ")) return true;
    if (message.starts_with("bridge could not listen at ")) return false;
  }
  return std::nullopt;
}

// Waits (with a generous backstop) until something answers at `path`.
bool comesToAnswer(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!answers(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The service's sockets in a home: the application's own and the Flatpak Chromium's.
fs::path mainSocket(const Home& home) {
  return home.root() / "run/velto/browser.sock";
}
fs::path sandboxSocket(const Home& home) {
  return home.root() / "run/app/org.chromium.Chromium/velto/browser.sock";
}

// Starts and stops `velto-host serve`: once it listens, its socket answers and has mode 0600, as
// has the sandbox's socket when it is there (which, with `sandboxToo`, must come to answer); the
// service ends by itself once its input closes.
std::string startAndStop(testing::ChildProcess& serve, const Home& home, bool sandboxToo) {
  const auto listening = saysWhetherItListens(serve);
  std::string problem;
  if (!listening) {
    problem = "said nothing about listening";
  } else if (*listening) {
    struct stat info {};
    if (!answers(mainSocket(home))) {
      problem = "says it listens, but nothing answers at its socket";
    } else if (::lstat(mainSocket(home).c_str(), &info) != 0 || (info.st_mode & 0777) != 0600) {
      problem = "its socket's mode is " + std::to_string(info.st_mode & 0777) + ", not 0600";
    } else if (sandboxToo && !comesToAnswer(sandboxSocket(home))) {
      problem = "the sandbox's socket does not answer";
    } else if (::lstat(sandboxSocket(home).c_str(), &info) == 0 && (info.st_mode & 0777) != 0600) {
      problem = "the sandbox's socket's mode is " + std::to_string(info.st_mode & 0777);
    }
  }
  serve.closeStdin();
  return problem;
}

// The socket folders' tree: entries and kinds only (a socket's bytes are none).
Tree socketsOf(const Home& home) {
  Tree tree;
  for (const auto& [path, what] : treeOf(home.root() / "run")) tree[path] = what.substr(0, 6);
  return tree;
}

// A socket file where nothing answers, as a killed service leaves it.
void leaveStaleSocket(const fs::path& path) {
  fs::create_directories(path.parent_path());
  ::chmod(path.parent_path().c_str(), 0700);
  const auto fd = UnixSocket::listen(path.string());
  ASSERT_TRUE(fd.has_value());
  ::close(*fd);
}

// The service's homes: a fresh one, and one where a killed service left both its sockets (so
// that starting has to clear them away).
void makeServiceHome(const Home& home, bool stale) {
  home.makeOlder();
  if (!stale) return;
  leaveStaleSocket(mainSocket(home));
  leaveStaleSocket(sandboxSocket(home));
}

class ServiceFaults : public Faults, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Homes, ServiceFaults, ::testing::Values(false, true),
                         [](const auto& info) {
                           return std::string(info.param ? "WithStaleSockets" : "Fresh");
                         });

TEST_P(ServiceFaults, EveryStepOfStartAndStopLeavesNothingTheNextStartCannotReplace) {
  const bool stale = GetParam();
  TempDir reference;
  const Home clean(reference.path());
  makeServiceHome(clean, stale);
  const auto points = injectionPoints(
      strace_, clean, {"serve", "--json"}, kSocketSyscalls, false,
      [&](testing::ChildProcess& serve) { EXPECT_EQ(startAndStop(serve, clean, true), ""); });
  // Stopped cleanly: both sockets are gone, their folders stay.
  const Tree after = socketsOf(clean);
  ASSERT_FALSE(fs::exists(mainSocket(clean)));
  ASSERT_FALSE(fs::exists(sandboxSocket(clean)));
  ASSERT_GE(points.size(), 5u);

  forEachRun(
      points, [stale](const Home& home) { makeServiceHome(home, stale); },
      [](const Home&) {
        return std::vector<std::string>{"serve", "--json"};
      },
      [&](const Home& home, const Injection& run, const ProcessOptions& traced) -> std::string {
        std::string problem;
        std::optional<ExitStatus> status;
        {
          testing::ChildProcess serve(traced);
          problem = startAndStop(serve, home, false);
          status = serve.wait(std::chrono::minutes(1));
        }
        if (!status) return "did not end after its input closed";
        // A failed call is logged and the service runs on (without the socket it could not make);
        // a kill can come after everything, at the end of stop.
        if (run.fault->kills && status->signal != SIGKILL) {
          return "the kill did not happen: " + describe(*status);
        }
        if (!run.fault->kills && *status != ExitStatus::exitedWith(0)) {
          return "ended by " + describe(*status) + (problem.empty() ? "" : "; " + problem);
        }
        if (!problem.empty() && !(run.fault->kills && problem == "said nothing about listening")) {
          return problem;
        }
        // Once the process has gone, nothing answers in its name.
        for (const auto& socket : {mainSocket(home), sandboxSocket(home)}) {
          if (answers(socket)) return socket.string() + " answers for a process that has gone";
        }
        // The next start replaces whatever was left, and its stop clears it.
        testing::ChildProcess next(home.command({"serve", "--json"}));
        if (const auto again = startAndStop(next, home, true); !again.empty()) {
          return "the next start: " + again;
        }
        if (const auto ended = next.wait(std::chrono::minutes(1));
            ended != ExitStatus::exitedWith(0)) {
          return "the next start did not end cleanly";
        }
        if (socketsOf(home) != after) return "the next stop left other sockets than a clean one";
        return {};
      });
}

}  // namespace
}  // namespace browser_bridge
