#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <utility>

#include "browser_bridge/Platform.hpp"
#include "integration/HelperCopies.hpp"
#include "service/BridgeSocketServer.hpp"
#include "service/BrowserBridgeServiceImpl.hpp"
#include "service/LogField.hpp"
#include "service/SandboxListeners.hpp"
#include "service/SandboxWatch.hpp"
#include "wire/DirectDecode.hpp"
#include "wire/ReceivedKinds.hpp"

namespace browser_bridge {

namespace {

std::string text(std::int64_t value) {
  return std::to_string(value);
}

// A generator whose whole state is seeded, not just 32 bits of it.
std::mt19937_64 seededEngine() {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device(),
                     device(), device(), device(), device()};
  return std::mt19937_64(seed);
}

}  // namespace

BootClock::duration timerDuration(Seconds after) {
  constexpr double maxSeconds = 1e9;  // about 31 years
  const double seconds = after.count();
  if (!(seconds > 0)) return BootClock::duration::zero();
  return std::chrono::duration_cast<BootClock::duration>(Seconds(std::min(seconds, maxSeconds)));
}

BrowserBridgeService::Impl::Impl(BrowserBridgeService& owner, std::shared_ptr<MainLoop> loop,
                                 std::string socketPath, std::string appVersion)
    : owner_(owner),
      loop_(std::move(loop)),
      socketPath_(std::move(socketPath)),
      appVersion_(std::move(appVersion)),
      appStatusLine_(BridgeMessage(AppStatus{true, appVersion_}).encoded()),
      budgets_(log_, timers()),
      verdicts_(log_, timers()),
      translations_(log_, timers()),
      browsers_(log_),
      random_(seededEngine()) {}

BrowserBridgeService::Impl::~Impl() {
  sandboxWatch_.reset();
  // The sandboxes' sockets go while the server they were added to is still there.
  sandboxListeners_.reset();
}

StartTimer BrowserBridgeService::Impl::timers() {
  // The task holds the service weakly (taken when the timer starts: the service is shared by
  // then), so a timer left pending keeps nothing alive; the part that owns the timer cancels it
  // by destroying it, and goes only with the service.
  return [this](Seconds after, std::function<void()> action) {
    return loop_->after(Seconds(std::chrono::duration_cast<Seconds>(timerDuration(after))),
                        [weak = owner_.weak_from_this(), action = std::move(action)] {
                          if (auto self = weak.lock()) action();
                        });
  };
}

// Lifecycle ---------------------------------------------------------------------------------

void BrowserBridgeService::Impl::start() {
  if (server_) return;
  auto server = std::make_unique<BridgeSocketServer>(socketPath_);
  const ServerGeneration generation = ++serverGeneration_;
  connect(*server, generation);
  if (auto started = server->start(); !started) {
    log_.error("bridge could not listen at " + socketPath_ + ": " + started.error().description());
    return;
  }
  server_ = std::move(server);
  // Copies of the helper in sandboxed browsers' folders follow the installed helper, which an
  // upgrade may have replaced since they were placed.
  HelperCopies::refreshInstalled(log_);
  // What the listeners tell of a sandbox draws on that sandbox's share of the log, which a
  // listener never outlives (both belong to this service, on this thread).
  sandboxListeners_ = std::make_unique<SandboxListeners>(
      *server_, socketPath_, log_, [this](SandboxKind kind, const std::string& name) {
        return budgets_.sandboxMayLog(originOf(kind, name).sandbox);
      });
  // A sandboxed browser installed or started for the first time while the application runs is
  // reached without a restart.
  if (auto folders = Platform::current().installFolders(); !folders.empty()) {
    sandboxWatch_ =
        std::make_unique<SandboxWatch>(loop_, std::move(folders), [weak = owner_.weak_from_this()] {
          if (auto self = weak.lock()) self->impl_->sandboxesChanged();
        });
    sandboxWatch_->follow(*sandboxListeners_);
  }
  setIsListening(true);
  log_.info("bridge listening at " + socketPath_);
}

// The server hands on each turn of its thread in one work item, which holds the service weakly:
// one wake-up of the loop for every open, batch of lines and close of that turn, in order. A
// batch of lines holds its share of the server's backlog until the item goes (handled, or
// dropped unrun), so a main thread that falls behind slows the peers down rather than letting
// their lines pile up. Every server numbers its connections from 1, so each event carries the
// generation of the server it came from: events of an earlier server still reach the registry
// and the log, but nothing is ever sent on their account through a later server, where their id
// may name another connection.
void BrowserBridgeService::Impl::connect(BridgeSocketServer& server, ServerGeneration generation) {
  const std::weak_ptr<BrowserBridgeService> weak = owner_.weak_from_this();
  const std::shared_ptr<MainLoop> loop = loop_;
  server.onEvents = [weak, loop, generation](BridgeSocketServer::Events events) {
    loop->post([weak, generation, events = std::move(events)] {
      if (auto self = weak.lock()) self->impl_->handle(events, generation);
    });
  };
  // A connection that holds a descriptor without greeting is not kept for ever: the server tells
  // when its time is up, and the registry says whether it greeted meanwhile.
  server.deadline =
      std::chrono::duration_cast<std::chrono::milliseconds>(timerDuration(greetingDeadline_));
}

void BrowserBridgeService::Impl::handle(const BridgeSocketServer::Events& events,
                                        ServerGeneration generation) {
  using Kind = BridgeSocketServer::Event::Kind;
  owner_.checkLoopThread();
  BatchClock clock;
  for (const auto& event : events) {
    switch (event.kind) {
      case Kind::opened:
        opened(event.id, generation, originOf(event.peer.sandbox, event.peer.name));
        break;
      case Kind::lines:
        for (std::size_t i = 0; i < event.lines.size(); ++i) {
          receivedOnLoop(event.lines.line(i), event.lines.id(i), generation, clock);
        }
        break;
      case Kind::closed:
        closed(event.id);
        break;
      case Kind::overdue:
        greetingOverdue(event.id, generation);
        break;
    }
  }
}

void BrowserBridgeService::Impl::sandboxesChanged() {
  owner_.checkLoopThread();
  if (!server_) return;
  if (sandboxListeners_) sandboxListeners_->update();
  if (sandboxWatch_ && sandboxListeners_) sandboxWatch_->follow(*sandboxListeners_);
}

void BrowserBridgeService::Impl::stop() {
  sandboxWatch_.reset();
  // The sandboxes' sockets go before the server, so that no helper connects to a server that is
  // stopping.
  sandboxListeners_.reset();
  if (auto server = std::move(server_)) server->stop();
  setIsListening(false);
}

void BrowserBridgeService::Impl::setIsListening(bool listening) {
  if (listening == isListening_) return;
  isListening_ = listening;
  isListeningObservers_.notify();
}

void BrowserBridgeService::Impl::connectionsChanged() {
  connectionsObservers_.notify();
  statusesObservers_.notify();
}

// Events ------------------------------------------------------------------------------------

// A sandboxed peer is the browser of its sandbox, whatever it says: a compromised browser in a
// sandbox must not pass for another browser and receive that browser's requests. The user's own
// unsandboxed processes are trusted with their greeting. A process that could not be looked at in
// full is pinned to no browser, and all such share one log budget.
BrowserBridgeService::Impl::Origin BrowserBridgeService::Impl::originOf(SandboxKind sandbox,
                                                                        const std::string& name) {
  if (sandbox == SandboxKind::none) return {};
  if (!hasSandboxFolder(sandbox))
    return {ConnectionRegistry::Pin(), std::string(sandboxKindName(sandbox))};
  return {Platform::current().browserOfSandbox(sandbox, name),
          std::string(sandboxKindName(sandbox)) + ":" + name};
}

void BrowserBridgeService::Impl::opened(ConnectionID id, ServerGeneration generation,
                                        Origin origin) {
  owner_.checkLoopThread();
  registry_.opened(id, generation, std::move(origin.pin));
  mostOpen_ = std::max(mostOpen_, registry_.all().size());
  connectionsChanged();
  budgets_.opened(id, std::move(origin.sandbox));
  if (server_ && generation == serverGeneration_) {
    server_->send(appStatusLine_, id);
  }
  budgets_.about(id, "bridge connection opened id=" + text(id));
}

void BrowserBridgeService::Impl::greetingOverdue(ConnectionID id, ServerGeneration generation) {
  owner_.checkLoopThread();
  if (!registry_.awaitsGreeting(id)) return;
  if (!server_ || generation != serverGeneration_) return;
  budgets_.about(id, "bridge connection not greeted id=" + text(id));
  server_->disconnect(id);
}

void BrowserBridgeService::Impl::closed(ConnectionID id) {
  owner_.checkLoopThread();
  const auto removed = registry_.closed(id);
  connectionsChanged();
  const bool named = removed && removed->browserBundleID.has_value();
  budgets_.closed(id, "bridge connection closed id=" + text(id) + " browser=" +
                          (named ? logField(*removed->browserBundleID) : std::string("unknown")));
  translations_.closed(id);
  // A crowd of connections that has gone leaves its buffers behind in the allocator: give them
  // back to the system. A lone helper's few leave little, and are taken again by the next.
  if (!registry_.all().empty() || std::exchange(mostOpen_, 0) < trimAfterOpen) return;
#ifdef __GLIBC__
  ::malloc_trim(0);  // glibc's; other C libraries have no such call
#endif
}

void BrowserBridgeService::Impl::received(std::string_view line, ConnectionID id,
                                          ServerGeneration generation, BatchClock& clock) {
  owner_.checkLoopThread();
  receivedOnLoop(line, id, generation, clock);
}

void BrowserBridgeService::Impl::receivedOnLoop(std::string_view line, ConnectionID id,
                                                ServerGeneration generation, BatchClock& clock) {
  // The everyday messages are read straight from their bytes; whatever that reading leaves open
  // takes the general path, with the same outcome.
  const auto message = decodeDirectly(line);
  if (!message) return;
  // Every kind the extension may send is named: a new one does not compile until it is handled
  // here or listed as ignored; the application's own kinds never reach a handler.
  receive<Ignored<Unknown>>(message->value, Overloaded{
                                                [&](const Hello& hello) {
                                                  greeted(id, generation, hello);
                                                  return handled;
                                                },
                                                [&](const Tap& tap) {
                                                  tapReported(tap, id, generation, clock.now());
                                                  return handled;
                                                },
                                                [&](const Translated& answer) {
                                                  translations_.answered(answer, id, generation);
                                                  return handled;
                                                },
                                            });
}

void BrowserBridgeService::Impl::greeted(ConnectionID id, ServerGeneration generation,
                                         const Hello& hello) {
  const auto greeting = registry_.greeted(id, generation, hello);
  const auto& named = greeting.entry.browserBundleID;
  const auto& version = greeting.entry.extensionVersion;
  const auto& key = greeting.entry.key;
  // Every text here came from the peer (a sandbox's browser id from its own files).
  const std::string line =
      "bridge hello id=" + text(id) + " browser=" + (named ? logField(*named) : "unknown") +
      " ext=" + (version ? logField(*version) : "?") + " key=" + (key ? logField(*key) : "off");
  const auto* kind = greeting.first && named ? BrowserCatalog::browser(*named) : nullptr;
  connectionsChanged();
  budgets_.about(id, line);
  if (kind && owner_.onBrowserGreeted) owner_.onBrowserGreeted(*kind);
}

void BrowserBridgeService::Impl::tapReported(const Tap& tap, ConnectionID id,
                                             ServerGeneration generation, Instant now) {
  const auto* speaker = registry_.tapSpeaker(id, generation);
  verdicts_.reported(tap, now, speaker ? speaker->source : TapSource{},
                     speaker ? &speaker->key : nullptr);
}

}  // namespace browser_bridge
