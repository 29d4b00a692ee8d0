// The C interface's bridge service: the host's loop functions as a MainLoop, and the service's
// calls, snapshots, observers and greetings as C functions and handles.

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "browser_bridge/BridgePaths.hpp"
#include "browser_bridge/BrowserBridgeService.hpp"
#include "browser_bridge/MainLoop.hpp"
#include "browser_bridge/Observable.hpp"
#include "browser_bridge/browser_bridge.h"
#include "capi/Boundary.hpp"

namespace bb = browser_bridge;
namespace capi = browser_bridge::capi;

namespace browser_bridge::capi {
namespace {

// Whether a delayed task has run or been cancelled. Touched on the loop's thread only.
struct TimerState {
  // Set by bb_task_run just before the task runs, so a CTimer destroyed afterwards, or by the task
  // itself, leaves the host's timer alone.
  bool fired = false;
  // Set when the CTimer goes first; bb_task_run then frees the task without running it.
  bool cancelled = false;
};

}  // namespace
}  // namespace browser_bridge::capi

// The heap object the host receives from post and run_after. The host ends it exactly once, with
// bb_task_run or bb_task_free, since both delete it.
struct bb_task {
  bb::MainLoop::Task task;
  // Set for a delayed task: a cancelled one is freed unrun, even when the host runs it.
  std::shared_ptr<capi::TimerState> timer;
};

namespace browser_bridge::capi {
namespace {

// Callbacks of the service running on this thread: bb_service_free from inside one of them
// leaves the service's destruction to a task of the loop, as the service may not be destroyed
// from inside its own work.
thread_local int callbacksRunning = 0;

// A count and not a flag, because callbacks can nest: with two running it is 2, and when the inner
// one returns it is 1, so bb_service_free still defers the destruction.
struct InCallback {
  InCallback() { ++callbacksRunning; }
  ~InCallback() { --callbacksRunning; }
  InCallback(const InCallback&) = delete;
  InCallback& operator=(const InCallback&) = delete;
};

// The host's loop, described by its functions.
class CLoop final : public MainLoop {
 public:
  // Copies the function table, so the host's struct need not outlive the call. The constructing
  // thread is remembered as the loop's thread, which matters when the host gives no
  // is_loop_thread: bb_service_create must then be called on the loop's thread.
  explicit CLoop(const bb_loop_functions& functions)
      : functions_(functions), thread_(std::this_thread::get_id()) {}
  // Until own() is called the context still belongs to the caller, so a bb_service_create that
  // fails destroys the loop without releasing it.
  ~CLoop() override {
    if (owned_ && functions_.release != nullptr) functions_.release(functions_.context);
  }

  // From a successful bb_service_create on, the loop's context is the library's to release.
  void own() { owned_ = true; }
  CLoop(const CLoop&) = delete;
  CLoop& operator=(const CLoop&) = delete;

  // The null timer marks a task that cannot be cancelled: bb_task_run skips the flags and runs it.
  void post(Task task) override {
    functions_.post(functions_.context, new bb_task{std::move(task), nullptr});
  }

  // The state is shared between the bb_task and the CTimer because either may be destroyed first,
  // and the one that remains still has to read the flags.
  std::unique_ptr<Timer> after(Seconds delay, Task task) override {
    auto state = std::make_shared<TimerState>();
    auto* handed = new bb_task{std::move(task), state};
    // The host is never handed NaN or an infinity: either becomes 0.0. Finite delays pass
    // unchanged, negative ones included.
    const double seconds = std::isfinite(delay.count()) ? delay.count() : 0.0;
    void* timer = functions_.run_after(functions_.context, seconds, handed);
    return std::make_unique<CTimer>(functions_, std::move(state), timer);
  }

  // The host's own answer wins; the remembered thread is only the fallback.
  bool isLoopThread() const noexcept override {
    if (functions_.is_loop_thread != nullptr) return functions_.is_loop_thread(functions_.context);
    return std::this_thread::get_id() == thread_;
  }

 private:
  // Destroyed before its task ran, it cancels the host's timer; the task does nothing should the
  // host run it anyway (a loop that cannot cancel).
  class CTimer final : public Timer {
   public:
    CTimer(const bb_loop_functions& functions, std::shared_ptr<TimerState> state, void* timer)
        : functions_(functions), state_(std::move(state)), timer_(timer) {}
    ~CTimer() override {
      // Once the task has run, the host's timer handle may no longer mean anything, so it is not
      // passed to cancel.
      if (state_->fired || state_->cancelled) return;
      // Set before the host's cancel is called, so a host that runs the task from inside cancel
      // still finds it cancelled.
      state_->cancelled = true;
      if (functions_.cancel != nullptr) functions_.cancel(functions_.context, timer_);
    }
    CTimer(const CTimer&) = delete;
    CTimer& operator=(const CTimer&) = delete;

   private:
    // The table is copied but the context it points to is not, so a timer must be gone before the
    // CLoop releases that context.
    const bb_loop_functions functions_;
    const std::shared_ptr<TimerState> state_;
    void* const timer_;
  };

  const bb_loop_functions functions_;
  const std::thread::id thread_;
  bool owned_ = false;
};

// The greeting functions of one service: the service's single onBrowserGreeted hands the
// browser to each of them.
struct Greetings {
  ObserverList functions;
  // The argument of the notification, as notify() carries none: it is set right before notify()
  // and read by each greeting function during it.
  const bb_browser* browser = nullptr;
};

// The timeout case leaves the switch for the final return, so a value outside the enumeration is
// also reported as BB_VERDICT_TIMEOUT. Leaving out a default lets compilers warn about an
// enumerator that is not handled.
bb_verdict verdictOf(TapVerdict verdict) {
  switch (verdict) {
    case TapVerdict::mine:
      return BB_VERDICT_MINE;
    case TapVerdict::noText:
      return BB_VERDICT_NO_TEXT;
    case TapVerdict::paused:
      return BB_VERDICT_PAUSED;
    case TapVerdict::timeout:
      break;
  }
  return BB_VERDICT_TIMEOUT;
}

// Refuses by throwing, so it belongs inside a capi::guarded body, as in bb_service_translate_page.
double finite(double value, std::string_view name) {
  if (!std::isfinite(value)) refuseArgument(name, "must be a finite number");
  return value;
}

}  // namespace
}  // namespace browser_bridge::capi

// Members are destroyed in reverse order, so the handle lets go of the service before the loop it
// was created with. Callbacks hold their own references to alive and can read it after this struct
// is gone.
struct bb_service {
  std::shared_ptr<capi::CLoop> loop;
  std::shared_ptr<bb::BrowserBridgeService> service;
  std::shared_ptr<capi::Greetings> greetings;
  // Cleared by bb_service_free: callbacks already on their way to the loop are not made.
  std::shared_ptr<std::atomic<bool>> alive;
};

struct bb_cancellation {
  bb::Cancellation cancellation;
};

struct bb_subscription {
  bb::Subscription subscription;
};

// One row of a snapshot. The browser points into the catalog, while the identifier is the row's
// own copy, so its text stays valid until the snapshot is freed.
struct bb_browser_status {
  const bb_browser* browser;
  bool connected;
  bool installed;
  std::optional<std::string> extensionID;
};

struct bb_statuses {
  std::vector<bb_browser_status> rows;
};

// The identifier is stored beside the connection so that bb_connection_extension_id can return a
// pointer into storage that lasts as long as the row.
struct bb_connection {
  bb::Connection connection;
  std::optional<std::string> extensionID;
};

struct bb_connections {
  std::vector<bb_connection> rows;
};

namespace browser_bridge::capi {
namespace {

// The result points into the optional's own string, so pass only a value that outlives the
// caller's use of it. A present but empty string gives an empty text, not NULL.
const char* textOrNull(const std::optional<std::string>& value) {
  return value ? value->c_str() : nullptr;
}

// The service of `service`, refused when it is null or this is not its loop's thread.
BrowserBridgeService& onLoop(const bb_service* service, std::string_view function) {
  if (service == nullptr) refuseArgument("service", "must not be NULL");
  if (!service->loop->isLoopThread()) {
    throw Refusal{BB_ERROR_WRONG_THREAD,
                  std::string(function) + " must be called on the service's loop thread"};
  }
  return *service->service;
}

// The form of the check for functions that have no error to report: a null service or the wrong
// thread simply gives false.
bool onLoopThread(const bb_service* service) {
  return service != nullptr && service->loop->isLoopThread();
}

// A completion that calls `function` unless the service has been freed since.
template <typename C, typename T, typename Convert>
MoveOnlyFunction<void(T)> completion(const bb_service& service, C function, void* context,
                                     Convert convert) {
  // Captures the shared flag and not the service, so the completion can still be called after the
  // bb_service is gone. The count raised around the call is what lets the host's function free the
  // service from inside it.
  return [alive = service.alive, function, context, convert](T value) {
    if (!alive->load()) return;
    InCallback running;
    function(context, convert(value));
  };
}

// No handle means a fresh Cancellation that no C caller can reach, so the call cannot be cancelled
// from outside.
Cancellation cancellationOf(const bb_cancellation* cancellation) {
  return cancellation != nullptr ? cancellation->cancellation : Cancellation();
}

}  // namespace
}  // namespace browser_bridge::capi

// The host's loop ---------------------------------------------------------------------------------

void bb_task_run(bb_task* task) {
  if (task == nullptr) return;
  // Ownership is taken before anything else, so the task is freed on each path: cancelled, empty,
  // run or left by an exception.
  std::unique_ptr<bb_task> owned(task);
  if (owned->timer) {
    if (owned->timer->cancelled) return;
    // Must come before the run: the task may destroy its own timer, whose destructor would
    // otherwise call the host's cancel for a timer that is already firing.
    owned->timer->fired = true;
  }
  // Moved out first: the task may free what holds it.
  auto run = std::move(owned->task);
  if (run) run();
}

// For a task the host will not run. Whatever the task captured is destroyed with it, including a
// service that bb_service_free handed to the loop. The timer's flags stay unset, so a CTimer
// destroyed later still calls the host's cancel.
void bb_task_free(bb_task* task) {
  delete task;
}

// The service -------------------------------------------------------------------------------------

bb_status bb_service_create(const bb_loop_functions* loop, const char* socket_path,
                            const char* app_version, bb_service** service, bb_error** error) {
  return capi::guarded(error, [&] {
    capi::requireOut(service, "service");
    if (loop == nullptr) capi::refuseArgument("loop", "must not be NULL");
    // Only post and run_after are required. The functions release, cancel and is_loop_thread may
    // be null, and each is tested before it is called.
    if (loop->post == nullptr) capi::refuseArgument("loop->post", "must not be NULL");
    if (loop->run_after == nullptr) capi::refuseArgument("loop->run_after", "must not be NULL");
    // NULL selects the default path. A given path must be UTF-8 and absolute: "bridge.sock" is
    // refused.
    const std::string path = socket_path == nullptr
                                 ? bb::BridgePaths::defaultSocketPath().string()
                                 : capi::absolutePath(socket_path, "socket_path").string();
    const std::string version(capi::text(app_version, "app_version"));
    auto made = std::make_unique<bb_service>();
    made->alive = std::make_shared<std::atomic<bool>>(true);
    made->greetings = std::make_shared<capi::Greetings>();
    made->loop = std::make_shared<capi::CLoop>(*loop);
    made->service = bb::BrowserBridgeService::create(made->loop, path, version);
    // Captures the greetings and the flag by shared pointer and not the bb_service, so the
    // function does not depend on the handle's lifetime.
    made->service->onBrowserGreeted = [greetings = made->greetings,
                                       alive = made->alive](const bb::BrowserKind& kind) {
      if (!alive->load()) return;
      // The service names catalog browsers only; anything else is nobody's greeting.
      const bb_browser* browser = nullptr;
      // Kinds are compared by value and the catalog's own entry is kept, so the host receives the
      // same handle that bb_catalog_at gives. The loop ends at the first match.
      for (std::size_t i = 0; i < bb_catalog_count() && browser == nullptr; ++i) {
        if (*kindOf(bb_catalog_at(i)) == kind) browser = bb_catalog_at(i);
      }
      if (browser == nullptr) return;
      greetings->browser = browser;
      greetings->functions.notify();
    };
    // Done only after every step that can fail. An earlier failure leaves the context with the
    // caller, and from here on the CLoop releases it.
    made->loop->own();
    *service = made.release();
  });
}

void bb_service_free(bb_service* service) {
  if (service == nullptr) return;
  std::unique_ptr<bb_service> owned(service);
  // Cleared before any destruction, so completions and observers that fire during it, or later, do
  // not reach the host's functions.
  owned->alive->store(false);
  // Returning destroys the service here and now. Called from inside a verdict callback, the count
  // is 1 and the task below is used instead. The count belongs to the thread, not to one service,
  // so freeing a second service from the first one's callback is deferred too.
  if (owned->loop->isLoopThread() && capi::callbacksRunning == 0) return;
  // From inside the service's own work, or off its thread: destroyed from a task of the loop (or,
  // should the loop never run it, wherever the host frees that task).
  const auto loop = owned->loop;
  // The body is empty because destroying the capture is the work. The loop is held separately
  // since the handle, with its own reference to the loop, moves into the task.
  loop->post([owned = std::move(owned)] {});
}

bb_status bb_service_start(bb_service* service, bb_error** error) {
  return capi::guarded(error, [&] { capi::onLoop(service, "bb_service_start").start(); });
}

bb_status bb_service_stop(bb_service* service, bb_error** error) {
  return capi::guarded(error, [&] { capi::onLoop(service, "bb_service_stop").stop(); });
}

// False can also mean that the service is null or that this is not the loop's thread.
bool bb_service_is_listening(const bb_service* service) {
  return capi::onLoopThread(service) && service->service->isListening();
}

// The text belongs to the service and must not be used after the service is freed.
const char* bb_service_socket_path(const bb_service* service) {
  return service == nullptr ? nullptr : service->service->socketPath().c_str();
}

bb_status bb_service_refresh_presence(bb_service* service, const char* application_support,
                                      const char* const* extra_extension_ids,
                                      size_t extra_extension_id_count, bb_error** error) {
  return capi::guarded(error, [&] {
    // The service and the thread are checked first, and the arguments are converted before
    // refreshPresence is called, so a refused argument leaves the presence as it was.
    auto& bridge = capi::onLoop(service, "bb_service_refresh_presence");
    const auto base = capi::applicationSupport(application_support, "application_support");
    // A bad element is named by its index: if the third of three is malformed, the message begins
    // with "extra_extension_ids[2]". A NULL array is accepted only with a count of 0.
    const auto ids =
        capi::extensionIDs(extra_extension_ids, extra_extension_id_count, "extra_extension_ids");
    bridge.refreshPresence(base, bb::FileManager::defaultManager(), ids);
  });
}

// Waiting calls -----------------------------------------------------------------------------------

bb_status bb_cancellation_create(bb_cancellation** cancellation, bb_error** error) {
  return capi::guarded(error, [&] {
    capi::requireOut(cancellation, "cancellation");
    *cancellation = new bb_cancellation{};
  });
}

void bb_cancellation_cancel(bb_cancellation* cancellation) {
  if (cancellation != nullptr) cancellation->cancellation.cancel();
}

void bb_cancellation_free(bb_cancellation* cancellation) {
  delete cancellation;
}

bb_status bb_service_verdict(bb_service* service, double tap_at, const char* frontmost_bundle_id,
                             bb_verdict_function done, void* context, bb_cancellation* cancellation,
                             bb_error** error) {
  // Unlike bb_service_start, this does not go through onLoop, so a call from another thread is not
  // refused. When an argument is refused, verdict is never reached and done is not called.
  return capi::guarded(error, [&] {
    if (service == nullptr) capi::refuseArgument("service", "must not be NULL");
    if (done == nullptr) capi::refuseArgument("done", "must not be NULL");
    const bb::Instant at(bb::Seconds(capi::instant(tap_at, "tap_at")));
    // NULL stays an absent value, while an empty text is a present one. The text is copied, so the
    // caller's buffer is not needed after the call returns.
    std::optional<std::string> frontmost;
    if (auto id = capi::optionalText(frontmost_bundle_id, "frontmost_bundle_id")) {
      frontmost.emplace(*id);
    }
    service->service->verdict(at, std::move(frontmost),
                              capi::completion<bb_verdict_function, bb::TapVerdict>(
                                  *service, done, context, capi::verdictOf),
                              capi::cancellationOf(cancellation));
  });
}

bb_status bb_service_translate_page(bb_service* service, double x, double y, const char* bundle_id,
                                    double timeout, bb_translate_function done, void* context,
                                    bb_cancellation* cancellation, bb_error** error) {
  return capi::guarded(error, [&] {
    if (service == nullptr) capi::refuseArgument("service", "must not be NULL");
    if (done == nullptr) capi::refuseArgument("done", "must not be NULL");
    const bb::Point point{capi::finite(x, "x"), capi::finite(y, "y")};
    // Required here, unlike the frontmost bundle of bb_service_verdict: NULL is refused.
    const std::string bundle(capi::text(bundle_id, "bundle_id"));
    // Only NaN and the infinities are refused; zero and negative timeouts are passed on.
    const bb::Seconds wait(capi::finite(timeout, "timeout"));
    service->service->translatePage(point, bundle, wait,
                                    capi::completion<bb_translate_function, bool>(
                                        *service, done, context, [](bool ok) { return ok; }),
                                    capi::cancellationOf(cancellation));
  });
}

// Snapshots ---------------------------------------------------------------------------------------

bb_status bb_service_statuses(const bb_service* service, bb_statuses** statuses, bb_error** error) {
  return capi::guarded(error, [&] {
    capi::requireOut(statuses, "statuses");
    // Owned here until it is complete, so an exception halfway frees the rows gathered so far and
    // no partial snapshot reaches the caller.
    auto snapshot = std::make_unique<bb_statuses>();
    for (const auto& status : capi::onLoop(service, "bb_service_statuses").statuses()) {
      // catalogEntry throws for a browser outside the catalog, so one such row fails the whole
      // call with BB_ERROR_INTERNAL instead of being left out.
      snapshot->rows.push_back({capi::catalogEntry(status.browser), status.connected,
                                status.installed, status.extensionID});
    }
    *statuses = snapshot.release();
  });
}

size_t bb_statuses_count(const bb_statuses* statuses) {
  return statuses == nullptr ? 0 : statuses->rows.size();
}

// The rows do not change after the snapshot is made, so the pointer holds until bb_statuses_free.
// With two rows, indexes 0 and 1 give a row and 2 gives NULL.
const bb_browser_status* bb_statuses_at(const bb_statuses* statuses, size_t index) {
  if (statuses == nullptr || index >= statuses->rows.size()) return nullptr;
  return &statuses->rows[index];
}

void bb_statuses_free(bb_statuses* statuses) {
  delete statuses;
}

const bb_browser* bb_browser_status_browser(const bb_browser_status* status) {
  return status == nullptr ? nullptr : status->browser;
}

bool bb_browser_status_connected(const bb_browser_status* status) {
  return status != nullptr && status->connected;
}

bool bb_browser_status_installed(const bb_browser_status* status) {
  return status != nullptr && status->installed;
}

// NULL stands both for a null status and for a browser with no known identifier.
const char* bb_browser_status_extension_id(const bb_browser_status* status) {
  return status == nullptr ? nullptr : capi::textOrNull(status->extensionID);
}

bb_status bb_service_connections(const bb_service* service, bb_connections** connections,
                                 bb_error** error) {
  return capi::guarded(error, [&] {
    capi::requireOut(connections, "connections");
    auto snapshot = std::make_unique<bb_connections>();
    for (const auto& [id, connection] :
         capi::onLoop(service, "bb_service_connections").connections()) {
      // The map's key is not stored; bb_connection_id reads the identifier from the copied
      // connection.
      snapshot->rows.push_back({connection, connection.extensionID()});
    }
    *connections = snapshot.release();
  });
}

size_t bb_connections_count(const bb_connections* connections) {
  return connections == nullptr ? 0 : connections->rows.size();
}

// The row belongs to the snapshot, as do the texts read from it, so none of them may be used after
// bb_connections_free.
const bb_connection* bb_connections_at(const bb_connections* connections, size_t index) {
  if (connections == nullptr || index >= connections->rows.size()) return nullptr;
  return &connections->rows[index];
}

void bb_connections_free(bb_connections* connections) {
  delete connections;
}

// A null handle gives 0, so check the handle itself when the difference matters.
int64_t bb_connection_id(const bb_connection* connection) {
  return connection == nullptr ? 0 : connection->connection.id;
}

bool bb_connection_greeted(const bb_connection* connection) {
  return connection != nullptr && connection->connection.greeted;
}

// This and the text functions below return NULL both for a null handle and for a value the
// connection does not have.
const char* bb_connection_browser_bundle_id(const bb_connection* connection) {
  return connection == nullptr ? nullptr : capi::textOrNull(connection->connection.browserBundleID);
}

const char* bb_connection_origin(const bb_connection* connection) {
  return connection == nullptr ? nullptr : capi::textOrNull(connection->connection.origin);
}

const char* bb_connection_extension_version(const bb_connection* connection) {
  return connection == nullptr ? nullptr
                               : capi::textOrNull(connection->connection.extensionVersion);
}

const char* bb_connection_key(const bb_connection* connection) {
  return connection == nullptr ? nullptr : capi::textOrNull(connection->connection.key);
}

const char* bb_connection_extension_id(const bb_connection* connection) {
  return connection == nullptr ? nullptr : capi::textOrNull(connection->extensionID);
}

// Observers and greetings -------------------------------------------------------------------------

bb_status bb_service_observe(bb_service* service, bb_property property,
                             bb_observer_function function, void* context,
                             bb_subscription** subscription, bb_error** error) {
  return capi::guarded(error, [&] {
    capi::requireOut(subscription, "subscription");
    auto& bridge = capi::onLoop(service, "bb_service_observe");
    if (function == nullptr) capi::refuseArgument("function", "must not be NULL");
    // Checks the flag at the time of the call, because a notification may arrive after
    // bb_service_free has cleared it.
    auto observer = [alive = service->alive, function, context] {
      if (!alive->load()) return;
      capi::InCallback running;
      function(context);
    };
    auto made = std::make_unique<bb_subscription>();
    // A C caller may pass any int: read as one, not as the enumeration, whose range it may leave.
    std::underlying_type_t<bb_property> value;
    // The memcpy below copies the bytes of one into the other, which is only right while both have
    // the same size.
    static_assert(sizeof value == sizeof property,
                  "bb_property's underlying type is not the size of a bb_property");
    std::memcpy(&value, &property, sizeof value);
    switch (value) {
      case BB_PROPERTY_CONNECTIONS:
        made->subscription = bridge.observeConnections(observer);
        break;
      case BB_PROPERTY_PRESENCE:
        made->subscription = bridge.observePresence(observer);
        break;
      case BB_PROPERTY_IS_LISTENING:
        made->subscription = bridge.observeIsListening(observer);
        break;
      case BB_PROPERTY_STATUSES:
        made->subscription = bridge.observeStatuses(observer);
        break;
      // Thrown before the out parameter is written; the unfinished subscription is freed on the
      // way out.
      default:
        capi::refuseArgument("property", "is not a bb_property");
    }
    *subscription = made.release();
  });
}

bb_status bb_service_on_browser_greeted(bb_service* service, bb_greeting_function function,
                                        void* context, bb_subscription** subscription,
                                        bb_error** error) {
  return capi::guarded(error, [&] {
    capi::requireOut(subscription, "subscription");
    // Called for its checks alone: the subscription goes into the greetings list and not to the
    // bridge.
    capi::onLoop(service, "bb_service_on_browser_greeted");
    if (function == nullptr) capi::refuseArgument("function", "must not be NULL");
    // The list lives as long as the service's onBrowserGreeted, which holds it.
    const capi::Greetings* greetings = service->greetings.get();
    auto made = std::make_unique<bb_subscription>();
    // The pointer is plain on purpose: the function is stored in the list inside Greetings, and a
    // shared pointer there would make Greetings keep itself alive. The alive flag is not captured,
    // as onBrowserGreeted tests it before it notifies the list.
    made->subscription = service->greetings->functions.subscribe([greetings, function, context] {
      capi::InCallback running;
      function(context, greetings->browser);
    });
    *subscription = made.release();
  });
}

// The handle holds nothing but the Subscription, so no service is needed to free it, and NULL is
// accepted.
void bb_subscription_free(bb_subscription* subscription) {
  delete subscription;
}
