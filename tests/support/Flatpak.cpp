#include "support/Flatpak.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

namespace browser_bridge::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* flatpakProgram = "/usr/bin/flatpak";
constexpr const char* remoteName = "velto-test";
const fs::path builderScript =
    fs::path(BB_SOURCE_DIR) / "tests" / "flatpak" / "runtime-from-packages.sh";

std::string readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool writeWhole(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// A file lock held for the object's life (flock: released when the descriptor closes, also when
// the process dies).
class LockFile {
 public:
  explicit LockFile(const fs::path& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~LockFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

// What a cached repository was made from; a different text means it must be built again. The
// package versions are checked apart, from the list the builder wrote.
std::string recipeText(const FlatpakRecipe& recipe) {
  std::ostringstream text;
  text << "runtime " << recipe.runtimeID << "\npackages";
  for (const auto& package : recipe.packages) text << ' ' << package;
  text << "\napp " << recipe.appID << "\ncommand " << recipe.command << '\n';
  for (const auto& [path, content] : recipe.files) {
    text << "file " << path << ' ' << content.size() << '\n' << content << '\n';
  }
  for (const auto& [path, source] : recipe.folders) {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
      if (entry.is_regular_file()) entries.push_back(entry.path());
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
      const std::string content = readWhole(entry);
      text << "folder " << path << ' ' << entry.lexically_relative(source).string() << ' '
           << content.size() << '\n'
           << content << '\n';
    }
  }
  text << "builder\n" << readWhole(builderScript);
  return text.str();
}

// "name version" lines of the named installed packages, sorted.
std::string packageVersions(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  ProcessOptions query;
  query.program = "dpkg-query";
  query.arguments = {"-W", "-f=${binary:Package} ${Version}\\n"};
  query.arguments.insert(query.arguments.end(), names.begin(), names.end());
  const auto result = runProcess(query);
  std::vector<std::string> lines;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  std::string sorted;
  for (const auto& line : lines) sorted += line + "\n";
  return sorted;
}

std::vector<std::string> packageNames(const std::string& versions) {
  std::vector<std::string> names;
  std::istringstream in(versions);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) names.push_back(line.substr(0, line.find(' ')));
  }
  return names;
}

std::string describe(const ProcessOptions& options, const ProcessResult& result) {
  std::string text = options.program.string();
  for (const auto& argument : options.arguments) text += " " + argument;
  text += result.timedOut ? ": timed out" : ": failed";
  return text + "\n" + result.out + result.err;
}

// The value of `key` in a Flatpak metadata file (key=value lines), or an error text.
std::expected<std::string, std::string> metadataValue(const fs::path& file,
                                                      const std::string& key) {
  std::istringstream in(readWhole(file));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return std::unexpected(file.string() + " has no " + key + "= line");
}

// Runs a step of the build; an error text when it does not exit with 0.
std::expected<std::string, std::string> step(const ProcessOptions& options,
                                             std::chrono::milliseconds timeout = 2min) {
  const auto result = runProcess(options, {}, timeout);
  if (result.status != ExitStatus::exitedWith(0)) return std::unexpected(describe(options, result));
  return result.out;
}

std::expected<FlatpakRepository, std::string> build(const FlatpakRecipe& recipe,
                                                    const fs::path& partial) {
  const auto started = Clock::now();
  std::error_code error;
  fs::remove_all(partial, error);
  fs::create_directories(partial / "home");
  // flatpak's own files while building (none are expected) stay in the scratch home.
  const std::map<std::string, std::optional<std::string>> scratch = {
      {"HOME", (partial / "home").string()},
      {"XDG_DATA_HOME", (partial / "home" / "data").string()},
      {"XDG_CONFIG_HOME", (partial / "home" / "config").string()},
      {"XDG_CACHE_HOME", (partial / "home" / "cache").string()},
      {"FLATPAK_USER_DIR", std::nullopt}};
  const auto run = [&scratch](const std::string& program, std::vector<std::string> arguments) {
    ProcessOptions options;
    options.program = program;
    options.arguments = std::move(arguments);
    options.environment = scratch;
    return options;
  };

  const fs::path runtime = partial / "runtime";
  const fs::path app = partial / "app";
  const fs::path repo = partial / "repo";
  FlatpakRepository made;
  auto summary =
      step(run("/bin/bash",
               [&] {
                 std::vector<std::string> arguments = {builderScript.string(), runtime.string(),
                                                       recipe.runtimeID};
                 arguments.insert(arguments.end(), recipe.packages.begin(), recipe.packages.end());
                 return arguments;
               }()),
           10min);
  if (!summary) return std::unexpected(summary.error());
  made.summary = *summary;
  if (auto done = step(run("ostree", {"init", "--repo=" + repo.string(), "--mode=bare-user-only"}));
      !done) {
    return std::unexpected(done.error());
  }
  if (auto done = step(run(flatpakProgram, {"build-export", "--disable-fsync", "--runtime",
                                            repo.string(), runtime.string(), "1"}),
                       10min);
      !done) {
    return std::unexpected(done.error());
  }

  // The application's folder, as `flatpak build-init` would make it (which wants the runtime
  // installed): its metadata and files/. It runs on the runtime just made, whose reference
  // (ID/ARCH/1, ARCH being Flatpak's name for this machine's architecture) the builder wrote.
  fs::create_directories(app / "files" / "bin");
  const auto runtimeRef = metadataValue(runtime / "metadata", "runtime");
  if (!runtimeRef) return std::unexpected(runtimeRef.error());
  if (!writeWhole(app / "metadata", "[Application]\nname=" + recipe.appID + "\nruntime=" +
                                        *runtimeRef + "\nsdk=" + *runtimeRef + "\n")) {
    return std::unexpected("cannot write " + (app / "metadata").string());
  }
  for (const auto& [path, content] : recipe.files) {
    const fs::path target = app / "files" / path;
    fs::create_directories(target.parent_path());
    if (!writeWhole(target, content)) return std::unexpected("cannot write " + target.string());
    if (fs::path(path).parent_path() == "bin") {
      fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
  }
  for (const auto& [path, source] : recipe.folders) {
    const fs::path target = app / "files" / path;
    fs::create_directories(target);
    fs::copy(source, target, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
  if (auto done =
          step(run(flatpakProgram, {"build-finish", app.string(), "--command=" + recipe.command}));
      !done) {
    return std::unexpected(done.error());
  }
  if (auto done = step(run(flatpakProgram, {"build-export", "--disable-fsync", repo.string(),
                                            app.string(), "stable"}));
      !done) {
    return std::unexpected(done.error());
  }
  if (!writeWhole(partial / "packages", readWhole(runtime / "packages"))) {
    return std::unexpected("cannot keep the list of packages");
  }
  // The repository holds every file now; the folders it was made from are large.
  fs::remove_all(runtime);
  fs::remove_all(app);
  fs::remove_all(partial / "home");
  made.buildTime = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  return made;
}

}  // namespace

std::expected<FlatpakRepository, std::string> flatpakRepository(const FlatpakRecipe& recipe) {
  const fs::path base = fs::path(BB_BINARY_DIR) / "flatpak";
  const fs::path folder = base / recipe.name;
  fs::create_directories(base);
  LockFile lock(base / (recipe.name + ".lock"));
  if (!lock.held()) return std::unexpected("cannot lock " + (base / recipe.name).string());

  const std::string wanted = recipeText(recipe);
  if (fs::exists(folder / "repo" / "config") && readWhole(folder / "stamp") == wanted) {
    const std::string kept = readWhole(folder / "packages");
    if (!kept.empty() && packageVersions(packageNames(kept)) == kept) {
      return FlatpakRepository{folder / "repo", false, {}, {}};
    }
  }

  const fs::path partial = base / (recipe.name + ".partial");
  auto made = build(recipe, partial);
  std::error_code error;
  if (!made) {
    fs::remove_all(partial, error);
    return made;
  }
  if (!writeWhole(partial / "stamp", wanted)) return std::unexpected("cannot write the stamp");
  fs::remove_all(folder, error);
  fs::rename(partial, folder);
  made->path = folder / "repo";
  made->built = true;
  return made;
}

std::optional<std::string> flatpakUnavailable() {
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    for (const char* program : {"/usr/bin/flatpak", "/usr/bin/ostree", "/usr/bin/bwrap"}) {
      if (::access(program, X_OK) != 0) {
        return std::string(program) + " is missing (scripts/setup.sh installs it)";
      }
    }
    // The namespaces that flatpak asks of bwrap (for a user other than root, through a user
    // namespace of its own).
    ProcessOptions probe;
    probe.program = "/usr/bin/bwrap";
    probe.arguments = {"--ro-bind",     "/",        "/",    "--proc",
                       "/proc",         "--dev",    "/dev", "--unshare-pid",
                       "--unshare-ipc", "/bin/true"};
    const auto result = runProcess(probe);
    if (result.status != ExitStatus::exitedWith(0)) {
      return "bwrap cannot make a sandbox here: " + result.err;
    }
    return std::nullopt;
  }();
  return reason;
}

bool runningInCI() {
  const char* value = std::getenv("CI");
  return value != nullptr && *value != '\0';
}

FlatpakUser::FlatpakUser() : home_("/tmp") {
  fs::create_directories(runtimeDirectory());
  fs::permissions(runtimeDirectory(), fs::perms::owner_all, fs::perm_options::replace);
}

fs::path FlatpakUser::appFolder(const std::string& appID) const {
  return home() / ".var" / "app" / appID;
}

std::map<std::string, std::optional<std::string>> FlatpakUser::environment() const {
  return {{"HOME", home().string()},
          {"XDG_DATA_HOME", (home() / ".local" / "share").string()},
          {"XDG_RUNTIME_DIR", runtimeDirectory().string()},
          {"XDG_CONFIG_HOME", std::nullopt},
          {"XDG_CACHE_HOME", std::nullopt},
          {"XDG_STATE_HOME", std::nullopt},
          {"FLATPAK_USER_DIR", std::nullopt},
          {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
          {"DBUS_SYSTEM_BUS_ADDRESS", std::nullopt},
          {"VELTO_PLATFORM_LAYOUT", std::nullopt},
          {"VELTO_BRIDGE_SOCKET", std::nullopt},
          {"VELTO_BRIDGE_BROWSER", std::nullopt}};
}

ProcessOptions FlatpakUser::flatpak(std::vector<std::string> arguments) const {
  ProcessOptions options;
  options.program = flatpakProgram;
  options.arguments = std::move(arguments);
  options.environment = environment();
  return options;
}

std::expected<void, std::string> FlatpakUser::install(const fs::path& repository,
                                                      const std::string& appID) {
  auto add = flatpak(
      {"--user", "remote-add", "--no-gpg-verify", remoteName, "file://" + repository.string()});
  auto install = flatpak({"--user", "install", "-y", "--noninteractive", remoteName, appID});

  // As root flatpak skips its parental-controls check; any other user needs a system bus for it,
  // and an empty private one will do.
  std::unique_ptr<ChildProcess> bus;
  if (::geteuid() != 0) {
    const std::string address = "unix:path=" + (home() / "system-bus").string();
    ProcessOptions daemon;
    daemon.program = "dbus-daemon";
    daemon.arguments = {"--session", "--nofork", "--print-address", "--address=" + address};
    bus = std::make_unique<ChildProcess>(daemon);
    if (!bus->readLine(10s)) {
      return std::unexpected("the private message bus did not start: " + bus->stderrText());
    }
    install.environment["DBUS_SYSTEM_BUS_ADDRESS"] = address;
  }
  std::expected<void, std::string> outcome;
  for (const auto* options : {&add, &install}) {
    const auto result = runProcess(*options, {}, 5min);
    if (result.status != ExitStatus::exitedWith(0)) {
      outcome = std::unexpected(describe(*options, result));
      break;
    }
  }
  if (bus) {
    bus->kill(SIGTERM);
    if (!bus->wait(10s)) bus->kill(SIGKILL);
    bus->wait(10s);
  }
  return outcome;
}

std::expected<void, std::string> installAndStartOnce(FlatpakUser& user, const FlatpakRecipe& recipe,
                                                     const std::string& appID) {
  const auto repository = flatpakRepository(recipe);
  if (!repository) return std::unexpected(repository.error());
  if (repository->built) {
    std::cout << "built the runtime and application in " << repository->buildTime.count()
              << " ms: " << repository->summary;
  }
  if (auto installed = user.install(repository->path, appID); !installed) return installed;
  const auto profile = runProcess(
      user.flatpak({"run", "--command=sh", appID, "-c", "mkdir -p \"$XDG_CONFIG_HOME/chromium\""}));
  if (profile.status != ExitStatus::exitedWith(0)) {
    return std::unexpected("the first run failed: " + profile.err);
  }
  return {};
}

}  // namespace browser_bridge::testing
