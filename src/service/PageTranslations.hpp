#pragma once

// The service's page translation requests. Owns the requests waiting for answers, which
// connection each request id went to, and their timers. On the loop's thread only. Refuses an
// answer from any connection but the one its request went to (request ids are easy to guess), and
// one from an earlier server's connection that took the id since.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "browser_bridge/BridgeMessage.hpp"
#include "browser_bridge/BridgeServiceValues.hpp"
#include "browser_bridge/Log.hpp"
#include "service/ServiceParts.hpp"

namespace browser_bridge {

class BridgeSocketServer;

class PageTranslations {
 public:
  using ConnectionID = BridgeServiceValues::ConnectionID;

  // `log` outlives the translations; `startTimer` starts the requests' timers.
  PageTranslations(const Logger& log, StartTimer startTimer);
  ~PageTranslations();

  // Asks each of `targets`, connections of `server` (of generation `generation`), to translate
  // the page at `point`, and waits under `key` for the first that does, all refusing, or
  // `timeout`: `completion` is told which.
  void begin(RequestKey key, Point point, std::span<const ConnectionID> targets,
             BridgeSocketServer& server, ServerGeneration generation, Seconds timeout,
             Completion<bool> completion);
  // An answer received on connection `from` of server `generation`.
  void answered(const Translated& answer, ConnectionID from, ServerGeneration generation);
  // Connection `id` closed: its requests will not be answered.
  void closed(ConnectionID id);
  // Ends the translation waiting under `key`, as cancelled; nothing when none waits.
  void cancel(RequestKey key);
  bool contains(RequestKey key) const { return pending_.contains(key); }

 private:
  struct Pending {
    std::map<std::int64_t, ConnectionID> outstanding;  // request id -> connection id
    Completion<bool> completion;
    std::unique_ptr<MainLoop::Timer> timer;
    ServerGeneration generation = 0;  // of the server the requests went through
  };

  void resolve(RequestKey key, bool ok, const std::string& reason);

  const Logger& log_;
  const StartTimer startTimer_;
  std::map<RequestKey, Pending> pending_;
  std::map<std::int64_t, RequestKey> requestOwners_;
  std::int64_t nextRequestID_ = 1;
};

}  // namespace browser_bridge
