#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>

#include "Commands.hpp"
#include "HostOutput.hpp"
#include "browser_bridge/BridgePaths.hpp"
#include "browser_bridge/BrowserCatalog.hpp"
#include "browser_bridge/Log.hpp"
#include "browser_bridge/asio/AsioLoop.hpp"
#include "wire/Json.hpp"
#include "wire/UnixSocket.hpp"

namespace velto_host {

namespace bb = browser_bridge;
using nlohmann::json;

std::optional<std::vector<std::string>> splitWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
        word.push_back(line[++i]);
      } else {
        word.push_back(c);
      }
    } else if (c == ' ' || c == '\t' || c == '\r') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else if (c == '"') {
      quoted = true;
      inWord = true;
    } else {
      word.push_back(c);
      inWord = true;
    }
  }
  if (quoted) return std::nullopt;
  if (inWord) words.push_back(std::move(word));
  return words;
}

namespace {

// A whole text as a finite double, or nothing: an optional minus sign, decimal digits with an
// optional point, an optional exponent ("-12.5e3", ".5", "5."). No plus sign, blanks,
// hexadecimal or infinities, nor a value that underflows to zero ("1e-400"). Read by strtod under
// the C locale, whose point is '.': velto-host never calls setlocale.
std::optional<double> parseNumber(std::string_view text) {
  // Without letters strtod reads no hexadecimal, infinity or NaN; the first character rules
  // out the blanks it skips and the plus sign it takes.
  if (text.empty() || text.find_first_not_of("0123456789.eE+-") != std::string_view::npos ||
      text.front() == '+') {
    return std::nullopt;
  }
  const std::string terminated(text);
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(terminated.c_str(), &end);
  const bool underflow = errno == ERANGE && value == 0;
  if (end != terminated.c_str() + terminated.size() || !std::isfinite(value) || underflow) {
    return std::nullopt;
  }
  return value;
}

std::string presenceText(const std::vector<bb::BrowserPresence>& presence) {
  if (presence.empty()) return "the extension was found in no browser";
  std::string text = std::to_string(presence.size()) + " browser(s) with the extension";
  for (const auto& entry : presence) text += "\n  " + toText(entry);
  return text;
}

using InstallRows = std::vector<bb::NativeHostManifest::InstallResult>;
using SkippedRows = std::vector<bb::NativeHostManifest::SkippedInstall>;

// The installer's rows, then the browsers it passed over and why. `nothing` says what happened
// when there is no row at all ("written", "removed").
std::string rowsText(const InstallRows& rows, const SkippedRows& skipped,
                     std::string_view nothing) {
  std::string text;
  if (rows.empty()) {
    text = skipped.empty()
               ? "no supported browser found on this desktop; nothing " + std::string(nothing)
               : "no manifest " + std::string(nothing);
  } else {
    text = std::to_string(rows.size()) + " manifest(s)";
  }
  for (const auto& row : rows) text += "\n  " + toText(row);
  for (const auto& row : skipped) text += "\n  " + toText(row);
  return text;
}

json rowsJson(const InstallRows& rows, const SkippedRows& skipped) {
  json array = json::array();
  for (const auto& row : rows) array.push_back(toJson(row));
  for (const auto& row : skipped) array.push_back(toJson(row));
  return array;
}

SkippedRows skippedInstalls(const std::filesystem::path& applicationSupport) {
  return bb::NativeHostManifest::skippedInstalls(applicationSupport, bb::BrowserCatalog::all(),
                                                 bb::FileManager::defaultManager());
}

json presenceJson(const std::vector<bb::BrowserPresence>& presence) {
  json array = json::array();
  for (const auto& entry : presence) array.push_back(toJson(entry));
  return array;
}

// One serve session: the commands of standard input against one service, all on the main
// thread.
class ServeSession {
 public:
  ServeSession(asio::io_context& io, const ServeOptions& options)
      : io_(io),
        output_(options.json),
        guard_(asio::make_work_guard(io)),
        service_(bb::BrowserBridgeService::create(
            io.get_executor(),
            options.socketPath.value_or(bb::BridgePaths::defaultSocketPath().string()),
            options.appVersion)) {}

  HostOutput& output() { return output_; }
  bb::BrowserBridgeService& service() { return *service_; }

  void start() { service_->start(); }

  // Handles line number `number` of standard input.
  void handle(long number, const std::string& line);

  // Standard input ended, "quit" came or a signal: stop listening, let the service handle the
  // closes of its connections (so that their log lines are printed, and a translation whose
  // helpers have all gone ends "closed"), then answer every request still waiting with what is
  // known and end. Once stopped, no report or answer can arrive any more: a verdict still waiting
  // for its tap's deadline is cancelled, which answers it at once with timeout (a report that
  // arrived before is already taken), rather than keeping the process alive until then.
  void quit() {
    if (quitting_) return;
    quitting_ = true;
    service_->stop();
    // stop() has queued one close event per connection on this loop; this runs after them all,
    // and after every line the server had handed over before it stopped.
    asio::post(io_, [this] {
      closesHandled_ = true;
      for (auto& [line, signal] : waitingSignals_) signal.emit(asio::cancellation_type::terminal);
      endIfAnswered();
    });
    guard_.reset();
    if (onQuit) onQuit();
  }

  // Called once by quit(), to end whatever else keeps the loop busy.
  std::function<void()> onQuit;

  // After quit(): once every waiting command has its answer, the loop ends, without waiting for
  // timers the service still holds for requests that are already answered.
  void endIfAnswered() {
    if (quitting_ && closesHandled_ && waiting_ == 0) io_.stop();
  }

  // Counts the waiting command of line `number` as answered.
  void answered(long number) {
    waitingSignals_.erase(number);
    --waiting_;
    endIfAnswered();
  }

  // A cancellation slot for the waiting command of line `number`, emitted when the session ends.
  asio::cancellation_slot waitingSlot(long number) {
    ++waiting_;
    return waitingSignals_[number].slot();
  }

  // Ends the service (its server and socket file) after the loop has ended.
  void finish() { service_.reset(); }

 private:
  asio::io_context& io_;
  HostOutput output_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::shared_ptr<bb::BrowserBridgeService> service_;
  bool quitting_ = false;
  bool closesHandled_ = false;  // after quit(): the closes that stopping queued have run
  long waiting_ = 0;            // verdict and translate commands not answered yet
  // The cancellation signal of each waiting command, by line number. A signal is destroyed only
  // once its operation has completed (the service clears the slot before the handler runs).
  std::map<long, asio::cancellation_signal> waitingSignals_;
};

// The commands of a serve session: a table that the help prints and the dispatcher runs, and one
// member per command, each answering on the session's output. Made for one line at a time: an
// answer that comes later holds the session, never this.
class ServeCommands {
 public:
  explicit ServeCommands(ServeSession& session) : session_(session) {}

  using Args = std::vector<std::string>;

  // One command of the table: its words after the name, as the help and a usage error write
  // them, and what runs it. `line` is the whole line, for a command that reads it as it is.
  struct Command {
    std::string_view name;
    std::string_view arguments;
    std::string_view summary;
    std::size_t minArgs;
    std::size_t maxArgs;  // anyArgs: the command reads its line itself
    void (ServeCommands::*run)(long n, const Args& args, const std::string& line);
  };
  static constexpr std::size_t anyArgs = static_cast<std::size_t>(-1);

  // The commands, in the order the help lists them.
  static std::span<const Command> commands();

  // Runs the command `name` of line `n` with its words `args`; throws std::invalid_argument with
  // the usage or the reason when they do not fit.
  void dispatch(long n, const std::string& name, const Args& args, const std::string& line) {
    const auto all = commands();
    const auto found = std::find_if(all.begin(), all.end(),
                                    [&](const Command& command) { return command.name == name; });
    if (found == all.end()) throw std::invalid_argument("unknown command: " + name);
    if (found->maxArgs != anyArgs &&
        (args.size() < found->minArgs || args.size() > found->maxArgs)) {
      std::string usage = "usage: " + std::string(found->name);
      if (!found->arguments.empty()) usage += " " + std::string(found->arguments);
      throw std::invalid_argument(usage);
    }
    (this->*found->run)(n, args, line);
  }

 private:
  void connections(long n, const Args&, const std::string&) {
    json array = json::array();
    std::string text = std::to_string(service().connections().size()) + " connection(s)";
    for (const auto& [id, connection] : service().connections()) {
      array.push_back(toJson(connection));
      text += "\n  " + toText(connection);
    }
    session_.output().reply(n, array, text);
  }

  void statuses(long n, const Args&, const std::string&) {
    const auto statuses = service().statuses();
    json array = json::array();
    for (const auto& status : statuses) array.push_back(toJson(status));
    session_.output().reply(n, array, "statuses\n" + statusTable(statuses));
  }

  void connected(long n, const Args& args, const std::string&) {
    const bool connected = service().isConnected(args[0]);
    session_.output().reply(n, connected, connected ? "connected" : "not connected");
  }

  void awaits(long n, const Args& args, const std::string&) {
    const bool awaits = service().awaitsTap(args[0]);
    session_.output().reply(n, awaits,
                            awaits ? "awaits tap verdicts" : "does not await tap verdicts");
  }

  void verdict(long n, const Args& args, const std::string&) {
    bb::Instant tapAt = bb::currentInstant();
    if (args[0] != "now") {
      const auto ms = parseNumber(args[0]);
      if (!ms) throw std::invalid_argument("not an instant in milliseconds: " + args[0]);
      tapAt = bb::instantFromMilliseconds(*ms);
    }
    auto reply = asio::bind_cancellation_slot(session_.waitingSlot(n),
                                              [&session = session_, n](bb::TapVerdict verdict) {
                                                const std::string text(bb::rawValue(verdict));
                                                session.output().reply(n, text, "verdict " + text);
                                                session.answered(n);
                                              });
    // With the frontmost application, only its own extension's reports count.
    if (args.size() == 2) {
      service().verdict(tapAt, args[1], std::move(reply));
    } else {
      service().verdict(tapAt, std::move(reply));
    }
  }

  void translate(long n, const Args& args, const std::string&) {
    const auto x = parseNumber(args[1]);
    const auto y = parseNumber(args[2]);
    const auto timeout = parseNumber(args[3]);
    if (!x || !y) throw std::invalid_argument("the point needs two numbers");
    if (!timeout || *timeout < 0) {
      throw std::invalid_argument("not a timeout in seconds: " + args[3]);
    }
    service().translatePage(
        bb::Point{*x, *y}, args[0], bb::Seconds(*timeout),
        asio::bind_cancellation_slot(session_.waitingSlot(n), [&session = session_, n](bool ok) {
          session.output().reply(n, ok, ok ? "translated" : "not translated");
          session.answered(n);
        }));
  }

  void sightings(long n, const Args&, const std::string& line) {
    const auto start = line.find("sightings") + std::string_view("sightings").size();
    const auto value = bb::json::parse(line.substr(start));
    if (!value || !value->is_object()) {
      throw std::invalid_argument("usage: sightings <json-object of text or null values>");
    }
    bb::BrowserBridgeService::Sightings sightings;
    for (const auto& [browser, id] : value->items()) {
      if (id.is_string()) {
        sightings[browser] = id.get<std::string>();
      } else if (id.is_null()) {
        sightings[browser] = std::nullopt;
      } else {
        throw std::invalid_argument("the sighting of " + browser + " is neither text nor null");
      }
    }
    service().setSightings(std::move(sightings));
    json result = json::object();
    std::string text = std::to_string(service().sightings().size()) + " sighting(s)";
    for (const auto& [browser, id] : service().sightings()) {
      result[browser] = id ? json(*id) : json(nullptr);
      text += "\n  " + browser + ": " + id.value_or("-");
    }
    session_.output().reply(n, result, text);
  }

  void installManifests(long n, const Args& args, const std::string&) {
    const std::filesystem::path base =
        args.size() > 1 ? std::filesystem::path(args[1]) : bb::BrowserCatalog::applicationSupport();
    const auto rows = service().installHostManifests(std::filesystem::absolute(args[0]), base);
    const auto skipped = skippedInstalls(base);
    session_.output().reply(n, rowsJson(rows, skipped), rowsText(rows, skipped, "written"));
  }

  void refreshPresence(long n, const Args& args, const std::string&) {
    service().refreshPresence(args.empty() ? bb::BrowserCatalog::applicationSupport()
                                           : std::filesystem::path(args[0]));
    session_.output().reply(n, presenceJson(service().presence()),
                            presenceText(service().presence()));
  }

  void stopListening(long n, const Args&, const std::string&) {
    service().stop();
    replyListening(n);
  }

  void startListening(long n, const Args&, const std::string&) {
    service().start();
    replyListening(n);
  }

  void replyListening(long n) {
    const bool listening = service().isListening();
    session_.output().reply(n, listening, listening ? "listening" : "not listening");
  }

  void quitCommand(long n, const Args&, const std::string&) {
    session_.output().reply(n, nullptr, "bye");
    session_.quit();
  }

  bb::BrowserBridgeService& service() { return session_.service(); }

  ServeSession& session_;
};

std::span<const ServeCommands::Command> ServeCommands::commands() {
  static constexpr Command table[] = {
      {"connections", "", "the open helper connections", 0, 0, &ServeCommands::connections},
      {"statuses", "", "the per-browser status list", 0, 0, &ServeCommands::statuses},
      {"connected", "<bundle-id>", "whether that browser has a greeted extension", 1, 1,
       &ServeCommands::connected},
      {"awaits", "<bundle-id>", "whether it takes part in tap verdicts", 1, 1,
       &ServeCommands::awaits},
      {"verdict", "<tap-instant-ms|now> [<bundle-id>]",
       "the verdict on a tap (only that app's reports)", 1, 2, &ServeCommands::verdict},
      {"translate", "<bundle-id> <x> <y> <timeout-seconds>",
       "asks for a page translation (answers later)", 4, 4, &ServeCommands::translate},
      {"sightings", "<json-object>", "sets the sightings, e.g. {\"Chromium\":null}", 0, anyArgs,
       &ServeCommands::sightings},
      {"install-manifests", "<helper-path> [<application-support>]", "writes the host manifests", 1,
       2, &ServeCommands::installManifests},
      {"refresh-presence", "[<application-support>]", "rescans the browser profiles", 0, 1,
       &ServeCommands::refreshPresence},
      {"stop", "", "stops listening", 0, 0, &ServeCommands::stopListening},
      {"start", "", "starts listening again", 0, 0, &ServeCommands::startListening},
      {"quit", "", "stops, answers what still waits, and ends", 0, 0, &ServeCommands::quitCommand},
  };
  return table;
}

void ServeSession::handle(long number, const std::string& line) {
  if (quitting_) return;
  const auto words = splitWords(line);
  if (!words) return output_.error(number, "a double quote is left open");
  if (words->empty()) return;
  const std::string& command = (*words)[0];
  const std::vector<std::string> args(words->begin() + 1, words->end());
  try {
    ServeCommands(*this).dispatch(number, command, args, line);
  } catch (const std::exception& error) {
    output_.error(number, error.what());
  }
}

// Prints the service's log records on the given output for as long as it lives.
struct LogSinkScope {
  explicit LogSinkScope(HostOutput& output) {
    bb::setLogSink([&output](const bb::LogRecord& record) { output.log(record); });
  }
  ~LogSinkScope() { bb::setLogSink({}); }
};

// Prints the rows of install-manifests or uninstall-manifests; 1 when a row failed, else 0.
int printRows(HostOutput& output, const InstallRows& rows, const SkippedRows& skipped,
              std::string_view nothing) {
  bool failed = false;
  for (const auto& row : rows) {
    failed = failed || row.outcome.kind == bb::NativeHostManifest::Outcome::Kind::failed;
  }
  if (output.isJson()) {
    for (const auto& row : rows) output.object(toJson(row));
    for (const auto& row : skipped) output.object(toJson(row));
  } else {
    output.line(rowsText(rows, skipped, nothing));
  }
  return failed ? 1 : 0;
}

}  // namespace

std::string serveCommandsHelp() {
  constexpr std::size_t column = 47;  // where the summaries start
  std::string text;
  for (const auto& command : ServeCommands::commands()) {
    std::string usage = "  " + std::string(command.name);
    if (!command.arguments.empty()) usage += " " + std::string(command.arguments);
    // A long usage takes a line of its own, its summary under the others'.
    if (usage.size() + 1 > column) usage += "\n";
    text += usage + std::string(column - (usage.back() == '\n' ? 0 : usage.size()), ' ') +
            std::string(command.summary) + "\n";
  }
  return text;
}

std::vector<std::string> serveCommandNames() {
  std::vector<std::string> names;
  for (const auto& command : ServeCommands::commands()) names.emplace_back(command.name);
  return names;
}

int runServe(const ServeOptions& options) {
  std::signal(SIGPIPE, SIG_IGN);
  asio::io_context io;
  ServeSession session(io, options);
  LogSinkScope sink(session.output());

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&session](const std::error_code& error, int) {
    if (!error) session.quit();
  });
  session.onQuit = [&signals] { signals.cancel(); };

  session.start();

  // Standard input may be a pipe, a terminal or a file: blocking reads on a thread of its own,
  // each line handed to the main thread in order.
  std::thread reader([&io, &session] {
    std::string line;
    long number = 0;
    while (std::getline(std::cin, line)) {
      ++number;
      asio::post(io, [&session, number, line] { session.handle(number, line); });
    }
    asio::post(io, [&session] { session.quit(); });
  });
  // After "quit" the reader may still be blocked on standard input, so it is never joined; the
  // process ends below with _exit, before the loop it posts to could go away.
  reader.detach();

  io.run();
  // Nothing more can run: the signal wait and every request have finished.
  session.finish();
  std::fflush(stdout);
  ::_exit(0);
}

int runInstallManifests(const std::filesystem::path& helper,
                        const std::optional<std::filesystem::path>& applicationSupport,
                        const std::vector<std::string>& extraExtensionIDs, bool json) {
  asio::io_context io;
  HostOutput output(json);
  LogSinkScope sink(output);
  auto service = bb::BrowserBridgeService::create(io.get_executor(), "", hostVersion);
  const auto base = applicationSupport.value_or(bb::BrowserCatalog::applicationSupport());
  const auto rows =
      service->installHostManifests(std::filesystem::absolute(helper), base,
                                    bb::FileManager::defaultManager(), extraExtensionIDs);
  const int status = printRows(output, rows, skippedInstalls(base), "written");
  // No failure, but no manifest in place either: every browser was skipped (or none found).
  return status == 0 && rows.empty() ? 3 : status;
}

int runUninstallManifests(const std::optional<std::filesystem::path>& applicationSupport,
                          bool json) {
  HostOutput output(json);
  const auto base = applicationSupport.value_or(bb::BrowserCatalog::applicationSupport());
  const auto rows = bb::NativeHostManifest::uninstall(base, bb::BrowserCatalog::all(),
                                                      bb::FileManager::defaultManager());
  const int status = printRows(output, rows, {}, "removed");
  // The folders the application makes for its socket (the default socket's, and the one under
  // the data folders' base: ~/.config/Velto on Linux), when nothing is left in them. rmdir
  // removes only an empty folder, and never one behind a link.
  std::vector<std::filesystem::path> folders = {bb::BridgePaths::defaultSocketPath().parent_path(),
                                                base / "Velto"};
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const auto& folder = folders[i];
    if (folder.empty() || (i > 0 && folder == folders[0])) continue;
    if (::rmdir(folder.c_str()) != 0) continue;
    if (output.isJson()) {
      output.object({{"folder", folder.string()}, {"outcome", "removed"}});
    } else {
      output.line("removed the empty folder " + folder.string());
    }
  }
  return status;
}

int runPresence(const std::optional<std::filesystem::path>& applicationSupport,
                const std::vector<std::string>& extraExtensionIDs, bool json) {
  asio::io_context io;
  HostOutput output(json);
  LogSinkScope sink(output);
  auto service = bb::BrowserBridgeService::create(io.get_executor(), "", hostVersion);
  service->refreshPresence(applicationSupport.value_or(bb::BrowserCatalog::applicationSupport()),
                           bb::FileManager::defaultManager(), extraExtensionIDs);
  if (json) {
    // One object per browser with findings; an empty array when there is none, so that the
    // reader always gets a JSON text.
    const auto presence = service->presence();
    if (presence.empty()) output.object(nlohmann::json::array());
    for (const auto& entry : presence) output.object(toJson(entry));
  } else {
    output.line(presenceText(service->presence()));
  }
  return 0;
}

}  // namespace velto_host
