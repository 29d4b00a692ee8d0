// velto-host: a stand-in for the host application. It owns one BrowserBridgeService on its main
// thread and offers it on the command line: an interactive `serve` mode driven through standard
// input, one-shot manifest installation and presence scanning, and a demo with a real browser.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Commands.hpp"
#include "browser_bridge/NativeHostManifest.hpp"
#include "browser_bridge/Platform.hpp"

namespace {

using namespace velto_host;
namespace bb = browser_bridge;

constexpr std::string_view mainUsage = R"(usage: velto-host <command> [options]
       velto-host --version

A stand-in host application for the Velto browser bridge.

commands:
  serve              run the bridge service, driven by commands on standard input
  install-manifests  write the native-messaging host manifest into every present browser
  uninstall-manifests
                     remove what install-manifests wrote
  presence           list the browsers in which the extension is installed
  doctor             say, browser by browser, what stops the extension from connecting
  demo               show the whole bridge working with a real headless Chromium

Run `velto-host <command> --help` for a command's options.

options:
  -h, --help         this text
  -V, --version      the version, the platform layout in force and the default socket path

exit status:
  0                  success (doctor: every browser install is ready)
  1                  a command failed; doctor: some install is not ready
  2                  the command line was wrong: the reason is on standard error
  3                  install-manifests wrote nothing: every browser found was skipped

environment:
  VELTO_PLATFORM_LAYOUT
                     linux (the default) or macos: the stand-in of the Mac's folders, socket
                     and browser recognition; read by velto-host, VeltoBridge and VeltoSafari
  VELTO_BRIDGE_SOCKET
                     the socket the helper VeltoBridge connects to, instead of the default
  VELTO_BRIDGE_BROWSER
                     the browser the helper announces, instead of the one it finds among its
                     parent processes (or, in a sandbox, the sandbox's app)
  VELTO_BRIDGE_RETRY_SECONDS
                     the helper's pause between attempts to reach the application (default 2)
  XDG_RUNTIME_DIR, XDG_CONFIG_HOME, HOME
                     where the default socket and the browsers' folders are (see FILES)

files:
  $XDG_RUNTIME_DIR/velto/browser.sock
                     the default socket, when the runtime folder is private; else
                     ~/.config/Velto/browser.sock
  ~/.config/<browser>/NativeMessagingHosts/ai.omrik.velto.json
                     the host manifest install-manifests writes for each browser
                     ($XDG_CONFIG_HOME when set instead of ~/.config)
  ~/.var/app/<app id>/velto/VeltoBridge, ~/snap/chromium/common/velto/VeltoBridge
                     the helper's copy inside a Flatpak or Snap browser's folder
  /usr/libexec/browser-bridge/VeltoBridge
                     the helper that browsers start (in an install under another prefix,
                     <prefix>/libexec/browser-bridge/VeltoBridge)
  /usr/share/browser-bridge/velto-demo-extension
                     the extension velto-host demo loads into Chromium

Before the program is removed, run `velto-host uninstall-manifests` as each user who installed
manifests: they live in the user's home, where a package manager does not look.

see also:
  VeltoSafari(1), chromium(1)
)";

constexpr std::string_view serveUsageHead =
    R"(usage: velto-host serve [--socket PATH] [--app-version TEXT] [--json]

Starts the bridge service and keeps it up until standard input ends, a `quit` line arrives, or
SIGINT/SIGTERM; then it stops and ends at once, every waiting request answered with what is known.
Every log record of the service is printed as it happens. Commands, one a line (words may be
double-quoted); each is answered with its line number:
)";
// The commands in between come from the serve session's own table (serveCommandsHelp).
constexpr std::string_view serveUsageTail = R"(
options:
  --socket PATH        the socket to listen on (default: $XDG_RUNTIME_DIR/velto/browser.sock
                       when that runtime folder is private, else ~/.config/Velto/browser.sock;
                       <Application Support>/Velto/browser.sock under VELTO_PLATFORM_LAYOUT=macos)
  --app-version TEXT   the version sent to every helper (default: )" VELTO_HOST_VERSION R"()
  --json               one JSON object per output line: {"log":{"level":..,"message":..}},
                       {"reply":N,"result":..} or {"reply":N,"error":..}
)";

std::string serveUsage() {
  return std::string(serveUsageHead) + serveCommandsHelp() + std::string(serveUsageTail);
}

constexpr std::string_view installUsage =
    R"(usage: velto-host install-manifests [--helper PATH] [--app-support DIR]
                                    [--allow-extension ID]... [--json]

Writes the native-messaging host manifest naming the helper at PATH into the data folder of every
supported browser present under DIR (default: $XDG_CONFIG_HOME or ~/.config, where each browser
keeps its own folder; the Application Support folder under VELTO_PLATFORM_LAYOUT=macos) and
prints one row per browser. A browser that is installed but has never been started has no data
folder yet: it is named with the reason it was skipped, and no folder is made for it (start it
once, then run this again). Exits with 0 when every manifest is in place, 1 when one could not
be written, 3 when nothing was written because every browser found was skipped (or none was
found).

options:
  --helper PATH          the helper the manifests name (default: the VeltoBridge installed with
                         velto-host; an error when there is none)
  --app-support DIR      where the browsers' data folders are
  --allow-extension ID   also let the extension ID (32 letters a-p) start the helper, after the
                         three published extensions; may be given more than once
  --json                 one JSON object per browser
)";

constexpr std::string_view uninstallUsage =
    R"(usage: velto-host uninstall-manifests [--app-support DIR] [--json]

Removes what install-manifests wrote under DIR (default: as install-manifests): the host manifest
from every browser's folder where it would be written, native and sandboxed, and in a sandboxed
browser's folder the helper's copy (velto/VeltoBridge, while it is a regular file) and its velto
folder when that is left empty. Nothing else is touched; in a sandbox's folders no link is
followed, and a link found there fails the row and stays. Prints one row per browser install
("removed", "absent" or "failed", as install-manifests prints them). Last, removes the folders
the application makes for its socket ($XDG_RUNTIME_DIR/velto, DIR/Velto) when they are empty,
with a row for each one removed. Exits with 1 when something could not be removed.
)";

constexpr std::string_view presenceUsage =
    R"(usage: velto-host presence [--app-support DIR] [--allow-extension ID]... [--json]

Scans the browser profiles under DIR (default: as install-manifests) for installed copies of the
extension and prints one row per browser with findings. On the Linux desktop an extension
recorded in a profile's Preferences or Secure Preferences counts too (an unpacked one, or one
loaded from the command line, is found only there).

options:
  --app-support DIR      where the browsers' data folders are
  --allow-extension ID   also look for the extension ID (32 letters a-p), after the three
                         published extensions, as given to install-manifests; may be repeated
  --json                 one JSON object per browser with findings; [] when there is none
)";

constexpr std::string_view doctorUsage =
    R"(usage: velto-host doctor [--helper PATH] [--app-support DIR] [--socket PATH]
                         [--allow-extension ID]... [--json]

Checks every browser install on this desktop (native, Flatpak and Snap): whether its
native-messaging host manifest is there and names the helper, whether that helper (for a
sandboxed browser, its copy inside the sandbox) can be started and is current, and whether the
application's socket reaches into the sandbox. A browser that is installed but has never been
started gets a row too. Says what would make each install ready, and whether the application is
listening (from the system's list of listening sockets: the application sees no connection).
It changes one thing only: a copy of the helper in a sandboxed browser's folder that differs from
the installed helper (after an upgrade, say) is replaced first, as install-manifests would, and
its row says so ("stale copy replaced"); no copy is placed where there is none. Exits with 0 when
every install is ready, else 1.

options:
  --helper PATH          the installed helper (default: the VeltoBridge installed with velto-host)
  --app-support DIR      where the browsers' data folders are (default: as install-manifests)
  --socket PATH          the application's socket (default: the bridge's default path)
  --allow-extension ID   an extra extension the manifests must allow, as given to
                         install-manifests; may be repeated
  --json                 one JSON object a line: {"listening":..,"socket":..}, then one object
                         per install ("browser", "install", "folder", "manifest", "helper",
                         "ready", "fix", ...), then {"notes":[..]}
)";

constexpr std::string_view demoUsage = R"(usage: velto-host demo

Runs the whole bridge for real in a temporary folder: installs the host manifests, starts the
service, launches a headless Chromium with the demo extension (which starts the VeltoBridge
helper), and shows the greeting, a tap verdict, a page translation, a stop and restart of the
application, and the status list. Leaves nothing running and nothing behind. Needs Chromium at
/usr/lib/chromium/chromium (Debian: apt-get install chromium).
)";

int usageError(std::string_view command, const std::string& reason) {
  std::fprintf(stderr, "velto-host%s%s: %s (see --help)\n", command.empty() ? "" : " ",
               std::string(command).c_str(), reason.c_str());
  return 2;
}

int printUsage(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

bool isHelp(std::string_view argument) {
  return argument == "--help" || argument == "-h";
}

// `velto-host --version`: what this program is and where it would meet the helpers, for bug
// reports and for checking an install. The layout and the socket follow the environment, as
// every command's do.
int printVersion() {
  const auto& platform = bb::Platform::current();
  std::printf("velto-host %s\nlayout: %s\nsocket: %s\n", hostVersion,
              std::string(bb::Platform::nameOf(platform.layout())).c_str(),
              platform.defaultSocketPath().c_str());
  return 0;
}

// Walks options of the form `--name VALUE` and bare flags; reports the first problem.
class Options {
 public:
  Options(std::vector<std::string> args) : args_(std::move(args)) {}

  bool wantsHelp() const {
    for (const auto& arg : args_) {
      if (isHelp(arg)) return true;
    }
    return false;
  }

  // Parses with the given value options (once each), repeatable value options and flags;
  // nothing when fine, else the reason.
  std::optional<std::string> parse(const std::vector<std::string_view>& valued,
                                   const std::vector<std::string_view>& flags,
                                   const std::vector<std::string_view>& repeatable = {}) {
    for (std::size_t i = 0; i < args_.size(); ++i) {
      const std::string& arg = args_[i];
      bool known = false;
      for (auto name : repeatable) {
        if (arg == name) {
          if (i + 1 >= args_.size()) return "option " + arg + " needs a value";
          repeated_[arg].push_back(args_[++i]);
          known = true;
        }
      }
      for (auto name : valued) {
        if (arg == name) {
          if (i + 1 >= args_.size()) return "option " + arg + " needs a value";
          if (values_.contains(arg)) return "option " + arg + " given twice";
          values_[arg] = args_[++i];
          known = true;
        }
      }
      for (auto name : flags) {
        if (arg == name) {
          flags_.push_back(arg);
          known = true;
        }
      }
      if (!known) {
        return arg.starts_with("-") ? "unknown option " + arg : "unexpected argument " + arg;
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> value(const std::string& name) const {
    const auto found = values_.find(name);
    if (found == values_.end()) return std::nullopt;
    return found->second;
  }
  std::vector<std::string> values(const std::string& name) const {
    const auto found = repeated_.find(name);
    return found == repeated_.end() ? std::vector<std::string>() : found->second;
  }
  bool flag(std::string_view name) const {
    for (const auto& flag : flags_) {
      if (flag == name) return true;
    }
    return false;
  }

 private:
  std::vector<std::string> args_;
  std::map<std::string, std::string> values_;
  std::map<std::string, std::vector<std::string>> repeated_;
  std::vector<std::string> flags_;
};

// The first of `ids` that is not an extension identifier, or nothing.
std::optional<std::string> badExtensionID(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (!bb::NativeHostManifest::isExtensionID(id)) return id;
  }
  return std::nullopt;
}

std::string badExtensionIDReason(const std::string& id) {
  return "--allow-extension takes an extension identifier (32 letters a to p), not \"" + id + "\"";
}

std::optional<std::filesystem::path> optionalPath(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::filesystem::path(*text);
}

// The commands, each with its help text and what runs it (after --help was looked for): the
// dispatcher's table, which --help's "commands:" list must match (a hidden --list-commands prints
// its names for the tests that hold the two together).
struct Command {
  std::string_view name;
  std::string (*usage)();
  int (*run)(std::string_view name, Options& options);
};

template <const std::string_view& text>
std::string fixedUsage() {
  return std::string(text);
}

int serveCommand(std::string_view command, Options& options) {
  if (auto problem = options.parse({"--socket", "--app-version"}, {"--json"})) {
    return usageError(command, *problem);
  }
  ServeOptions serve;
  serve.socketPath = options.value("--socket");
  if (serve.socketPath && serve.socketPath->empty()) {
    return usageError(command, "the socket path is empty");
  }
  serve.appVersion = options.value("--app-version").value_or(hostVersion);
  serve.json = options.flag("--json");
  return runServe(serve);
}

int installCommand(std::string_view command, Options& options) {
  if (auto problem =
          options.parse({"--helper", "--app-support"}, {"--json"}, {"--allow-extension"})) {
    return usageError(command, *problem);
  }
  auto helper = options.value("--helper");
  if (helper && helper->empty()) return usageError(command, "the helper path is empty");
  if (!helper) {
    // The helper installed with this program, as doctor expects it; none in a tree without it.
    const auto installed = installedHelper();
    if (::access(installed.c_str(), X_OK) != 0) {
      return usageError(command, "no helper at " + installed.string() +
                                     ": name one with --helper PATH; nothing was written");
    }
    helper = installed.string();
  }
  const auto extraIDs = options.values("--allow-extension");
  if (const auto bad = badExtensionID(extraIDs)) {
    return usageError(command, badExtensionIDReason(*bad) + "; nothing was written");
  }
  return runInstallManifests(*helper, optionalPath(options.value("--app-support")), extraIDs,
                             options.flag("--json"));
}

int uninstallCommand(std::string_view command, Options& options) {
  if (auto problem = options.parse({"--app-support"}, {"--json"})) {
    return usageError(command, *problem);
  }
  return runUninstallManifests(optionalPath(options.value("--app-support")),
                               options.flag("--json"));
}

int presenceCommand(std::string_view command, Options& options) {
  if (auto problem = options.parse({"--app-support"}, {"--json"}, {"--allow-extension"})) {
    return usageError(command, *problem);
  }
  const auto extraIDs = options.values("--allow-extension");
  if (const auto bad = badExtensionID(extraIDs)) {
    return usageError(command, badExtensionIDReason(*bad));
  }
  return runPresence(optionalPath(options.value("--app-support")), extraIDs,
                     options.flag("--json"));
}

int doctorCommand(std::string_view command, Options& options) {
  if (auto problem = options.parse({"--helper", "--app-support", "--socket"}, {"--json"},
                                   {"--allow-extension"})) {
    return usageError(command, *problem);
  }
  DoctorOptions doctor;
  doctor.helper = options.value("--helper").value_or(installedHelper().string());
  if (doctor.helper.empty()) return usageError(command, "the helper path is empty");
  doctor.helper = std::filesystem::absolute(doctor.helper);
  doctor.applicationSupport = optionalPath(options.value("--app-support"));
  doctor.socketPath = options.value("--socket");
  doctor.extraExtensionIDs = options.values("--allow-extension");
  if (const auto bad = badExtensionID(doctor.extraExtensionIDs)) {
    return usageError(command, badExtensionIDReason(*bad));
  }
  doctor.json = options.flag("--json");
  return runDoctor(doctor);
}

int demoCommand(std::string_view command, Options& options) {
  if (auto problem = options.parse({}, {})) return usageError(command, *problem);
  return runDemo();
}

constexpr Command commands[] = {
    {"serve", serveUsage, serveCommand},
    {"install-manifests", fixedUsage<installUsage>, installCommand},
    {"uninstall-manifests", fixedUsage<uninstallUsage>, uninstallCommand},
    {"presence", fixedUsage<presenceUsage>, presenceCommand},
    {"doctor", fixedUsage<doctorUsage>, doctorCommand},
    {"demo", fixedUsage<demoUsage>, demoCommand},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usageError("", "a command is needed");
  const std::string command = argv[1];
  Options options(std::vector<std::string>(argv + 2, argv + argc));
  if (isHelp(command)) return printUsage(mainUsage);
  if (command == "--list-commands") {
    for (const auto& entry : commands) std::printf("%s\n", std::string(entry.name).c_str());
    return 0;
  }
  if (command == "--list-serve-commands") {
    for (const auto& name : serveCommandNames()) std::printf("%s\n", name.c_str());
    return 0;
  }
  if (!bb::Platform::layoutFromEnvironment()) {
    return usageError("", "VELTO_PLATFORM_LAYOUT names no layout (it takes linux or macos)");
  }
  if (command == "--version" || command == "-V") {
    if (argc > 2) return usageError("", "--version takes no arguments");
    return printVersion();
  }
  for (const auto& entry : commands) {
    if (command != entry.name) continue;
    if (options.wantsHelp()) return printUsage(entry.usage());
    return entry.run(entry.name, options);
  }
  return usageError("", "unknown command " + command);
}
