// Stands in for the extension's entry point: Safari's role is played by whoever writes request
// messages to standard input, one JSON value a line. Each line becomes one request to the
// handler, and its reply goes out as one compact JSON line on standard output, written as soon as
// it is ready. Serves until standard input ends; exits 0. With --help or --version it prints that
// instead and exits.
//
// Standard output carries nothing but replies; the handler logs nothing and the opener it starts
// for "signIn" writes to /dev/null.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "safari/SafariWebExtensionHandler.hpp"
#include "wire/Json.hpp"

namespace {

using browser_bridge::ExtensionContext;
using browser_bridge::ExtensionItem;
using browser_bridge::PropertyList;
using browser_bridge::SafariWebExtensionHandler;
using browser_bridge::SFExtensionMessageKey;

// A longer line is answered as a malformed request without being kept in memory.
constexpr std::size_t kMaxLineBytes = 1 << 20;
constexpr std::string_view kErrorReply = R"({"error":"unknown message"})";

constexpr std::string_view kUsage = R"(usage: VeltoSafari
       VeltoSafari --version

Stands in for the native handler of the Velto Safari web extension: reads one request message a
line on standard input (a JSON value, the message the extension sends) and writes each reply as
one compact JSON line on standard output, until standard input ends. Exits with 0.

requests:
  {"type":"account"}   the account token: {"token":"..."}, or {"token":null} when there is none
  {"type":"signIn"}    opens velto://sign-in with the desktop's URL opener (xdg-open):
                       {"ok":true}
  anything else        {"error":"unknown message"}, also for a line that is not JSON or is
                       longer than 1 MiB

The token is the "token" member of safari-account.json in the application group's container,
$XDG_DATA_HOME/group-containers/KT3W8NZR5V.ai.omrik.velto (XDG_DATA_HOME defaults to
~/.local/share). The handler keeps nothing between requests and logs nothing.

options:
  -h, --help      this text
  -V, --version   the version

exit status:
  0               standard input ended (every request was answered)
  2               the command line was wrong: the reason is on standard error

environment:
  XDG_DATA_HOME   the base of the application group's container (default ~/.local/share)

files:
  $XDG_DATA_HOME/group-containers/KT3W8NZR5V.ai.omrik.velto/safari-account.json
                  the account token, read at each "account" request

see also:
  velto-host(1), xdg-open(1)
)";

bool writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Runs one request and gives its reply line (without the line feed). `message` is the request's
// message; nothing stands for a line that held no JSON value.
std::string answer(SafariWebExtensionHandler& handler, std::optional<PropertyList> message) {
  ExtensionItem item;
  // A line that is not JSON still makes a request; its message is null, so not a dictionary.
  item.userInfo = PropertyList::object();
  (*item.userInfo)[std::string(SFExtensionMessageKey)] =
      message ? std::move(*message) : PropertyList(nullptr);
  std::string reply(kErrorReply);
  std::vector<std::any> items;
  items.emplace_back(std::move(item));  // moved in: a braced list would copy the message
  ExtensionContext context(std::move(items), [&reply](const std::vector<ExtensionItem>& items) {
    if (items.size() != 1 || !items.front().userInfo) return;
    const auto found = items.front().userInfo->find(SFExtensionMessageKey);
    if (found == items.front().userInfo->end()) return;
    if (auto text = browser_bridge::json::writeCompact(*found)) reply = std::move(*text);
  });
  handler.beginRequest(context);
  return reply;
}

// Answers the command line when it holds anything: --help or --version, else a usage error.
int answerOptions(int argc, char** argv) {
  const std::string_view option = argv[1];
  if (argc == 2 && (option == "--help" || option == "-h")) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }
  if (argc == 2 && (option == "--version" || option == "-V")) {
    std::printf("VeltoSafari %s\n", VELTO_SAFARI_VERSION);
    return 0;
  }
  std::fprintf(stderr, "VeltoSafari: takes no arguments but --help or --version\n");
  return 2;
}

// Cuts what standard input brings into lines and answers each as it ends. A line longer than
// kMaxLineBytes is not kept: it is answered as one that holds no JSON.
class LineServer {
 public:
  explicit LineServer(SafariWebExtensionHandler& handler) : handler_(handler) {}

  // Takes the next bytes read; false when a reply could not be written.
  bool take(std::string_view data) {
    while (!data.empty()) {
      const auto newline = data.find('\n');
      append(data.substr(0, newline));
      if (newline == std::string_view::npos) break;
      data.remove_prefix(newline + 1);
      if (!serve()) return false;
    }
    return true;
  }

  // A last line without its line feed is still a request.
  void finish() {
    if (!line_.empty() || overlong_) serve();
  }

 private:
  void append(std::string_view piece) {
    if (overlong_) return;
    if (line_.size() + piece.size() > kMaxLineBytes) {
      overlong_ = true;
      line_.clear();
      line_.shrink_to_fit();
    } else {
      line_.append(piece);
    }
  }

  bool serve() {
    std::optional<PropertyList> message =
        overlong_ ? std::nullopt : browser_bridge::json::parse(line_);
    line_.clear();
    overlong_ = false;
    return writeAll(answer(handler_, std::move(message)) + "\n");
  }

  SafariWebExtensionHandler& handler_;
  std::string line_;
  bool overlong_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return answerOptions(argc, argv);
  // A reader that went away ends the program through a failed write, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  SafariWebExtensionHandler handler;
  LineServer server(handler);
  char chunk[65536];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!server.take(std::string_view(chunk, static_cast<std::size_t>(n)))) return 0;
  }
  server.finish();
  return 0;
}
