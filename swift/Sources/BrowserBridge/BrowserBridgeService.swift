import CBrowserBridge
import Dispatch
import Foundation

/// The application's end of the bridge, on the main dispatch queue: listens on the Unix socket
/// that the helpers connect to, keeps the registry of connected extensions, and serves tap
/// verdicts, page translations and the per-browser status list.
///
/// Every callback (`onBrowserGreeted`, observers, the completions behind the `async` calls) runs
/// on the main queue, on the main actor. Timers run on Dispatch sources of the boot clock, which
/// counts on while the machine sleeps.
@MainActor
public final class BrowserBridgeService {
  /// Called when a catalog browser gets its first greeted connection.
  public var onBrowserGreeted: ((Browser) -> Void)?

  /// The socket the service listens on.
  public let socketPath: String

  private var handle: OpaquePointer?
  private let owned: Owned
  private var pending: [ObjectIdentifier: any Ending] = [:]

  /// A stopped service for the socket at `socketPath` (nil: the bridge's default) that introduces
  /// itself to each connection with `appVersion`.
  public init(socketPath: String? = nil, appVersion: String) throws(BridgeError) {
    var loop = bb_loop_functions()
    guard bb_dispatch_loop(nil, &loop) else {
      throw BridgeError(code: Int(BB_ERROR_OUT_OF_MEMORY.rawValue), message: "out of memory")
    }
    var made: OpaquePointer?
    var error: OpaquePointer?
    let status = withOptionalCString(socketPath) { path in
      bb_service_create(&loop, path, appVersion, &made, &error)
    }
    if status != BB_OK { loop.release(loop.context) }
    try BridgeError.check(status, error)
    handle = made
    owned = Owned(made!)
    self.socketPath = String(cString: bb_service_socket_path(made))
    let greetings = Unmanaged.passRetained(Greeting(self)).toOpaque()
    var subscription: OpaquePointer?
    bb_service_on_browser_greeted(
      made,
      { context, browser in
        let greeting = Unmanaged<Greeting>.fromOpaque(context!).takeUnretainedValue()
        MainActor.assumeIsolated { greeting.service?.greeted(Browser(browser!)) }
      }, greetings, &subscription, nil)
    owned.subscriptions.append(subscription!)
    owned.contexts.append(greetings)
  }

  // On the main actor, where the service and its subscriptions are freed.
  isolated deinit {
    close()
    owned.free()
  }

  /// Starts listening (see `isListening`: a socket that cannot be opened is logged, and the
  /// service stays stopped).
  public func start() {
    if let handle { bb_service_start(handle, nil) }
  }

  /// Stops listening and closes every connection. Waiting calls end by their own timers or by
  /// those closes.
  public func stop() {
    if let handle { bb_service_stop(handle, nil) }
  }

  /// Stops for good: the service is freed, and calls still waiting complete at once with the
  /// value that says nothing is known.
  public func close() {
    guard let handle else { return }
    self.handle = nil
    // From here on the library calls no completion: the references it held go with it.
    bb_service_free(handle)
    owned.serviceFreed = true
    for ending in pending.values {
      ending.endUnknown()
      ending.releaseLibrarysReference()
    }
    pending = [:]
  }

  public var isListening: Bool { handle.map { bb_service_is_listening($0) } ?? false }

  /// The per-browser status list, afresh.
  public var statuses: [BrowserStatus] {
    guard let handle else { return [] }
    var snapshot: OpaquePointer?
    guard bb_service_statuses(handle, &snapshot, nil) == BB_OK else { return [] }
    defer { bb_statuses_free(snapshot) }
    return (0..<bb_statuses_count(snapshot)).map {
      let row = bb_statuses_at(snapshot, $0)
      return BrowserStatus(
        browser: Browser(bb_browser_status_browser(row)),
        connected: bb_browser_status_connected(row),
        installed: bb_browser_status_installed(row),
        extensionID: optionalText(bb_browser_status_extension_id(row)))
    }
  }

  /// The helper connections, in ascending id order.
  public var connections: [Connection] {
    guard let handle else { return [] }
    var snapshot: OpaquePointer?
    guard bb_service_connections(handle, &snapshot, nil) == BB_OK else { return [] }
    defer { bb_connections_free(snapshot) }
    return (0..<bb_connections_count(snapshot)).map {
      let row = bb_connections_at(snapshot, $0)
      return Connection(
        id: bb_connection_id(row), greeted: bb_connection_greeted(row),
        browserBundleID: optionalText(bb_connection_browser_bundle_id(row)),
        origin: optionalText(bb_connection_origin(row)),
        extensionVersion: optionalText(bb_connection_extension_version(row)),
        key: optionalText(bb_connection_key(row)),
        extensionID: optionalText(bb_connection_extension_id(row)))
    }
  }

  /// Rescans the browser profiles under `applicationSupport` (nil: the user's own) for the
  /// extension; statuses observers hear of it when the result differs.
  public func refreshPresence(applicationSupport: String? = nil) throws(BridgeError) {
    guard let handle else { return }
    var error: OpaquePointer?
    let status = withOptionalCString(applicationSupport) {
      bb_service_refresh_presence(handle, $0, nil, 0, &error)
    }
    try BridgeError.check(status, error)
  }

  /// Calls `observer` after each change of `property`, until the observation is cancelled or
  /// goes.
  public func observe(_ property: BridgeProperty, _ observer: @escaping @MainActor () -> Void)
    -> Observation
  {
    let observation = Observation()
    guard let handle else { return observation }
    let context = Unmanaged.passRetained(Observer(observer)).toOpaque()
    var subscription: OpaquePointer?
    let status = bb_service_observe(
      handle, property.c,
      { context in
        let observer = Unmanaged<Observer>.fromOpaque(context!).takeUnretainedValue()
        MainActor.assumeIsolated { observer.body() }
      }, context, &subscription, nil)
    if status == BB_OK {
      observation.hold(subscription!, context)
    } else {
      Unmanaged<Observer>.fromOpaque(context).release()
    }
    return observation
  }

  /// The changes of `property` as a stream: one element per change, until the stream's consumer
  /// goes.
  public func changes(of property: BridgeProperty) -> AsyncStream<Void> {
    let (stream, continuation) = AsyncStream<Void>.makeStream(bufferingPolicy: .bufferingNewest(1))
    let observation = observe(property) { continuation.yield() }
    let held = UncheckedBox(observation)
    continuation.onTermination = { _ in
      DispatchQueue.main.async { MainActor.assumeIsolated { held.value.cancel() } }
    }
    return stream
  }

  /// The verdict on the application's tap at `tapAt` in the frontmost application `frontmost`
  /// (its bundle identifier; nil: none known): the result of the extension's report within
  /// 0.3 s of the tap, else `.timeout`. Cancelling the task completes it at once with `.timeout`.
  public func verdict(forTapAt tapAt: Date, frontmost: String?) async -> TapVerdict {
    await waiting(unknown: TapVerdict.timeout) { handle, context, cancellation in
      withOptionalCString(frontmost) { frontmost in
        bb_service_verdict(
          handle, tapAt.timeIntervalSince1970, frontmost,
          { context, verdict in Pending<TapVerdict>.complete(context, TapVerdict(verdict)) },
          context, cancellation, nil)
      }
    }
  }

  /// Asks the browser application `bundleID` to translate the page at `point` (screen
  /// coordinates). True when an extension reports success; false when nobody is there to ask,
  /// all refuse or go away, `timeout` passes first, or the task is cancelled (at once).
  public func translatePage(atCG point: CGPoint, bundleID: String, timeout: TimeInterval) async
    -> Bool
  {
    await waiting(unknown: false) { handle, context, cancellation in
      bb_service_translate_page(
        handle, Double(point.x), Double(point.y), bundleID, timeout,
        { context, translated in Pending<Bool>.complete(context, translated) },
        context, cancellation, nil)
    }
  }

  // The greeting's delivery: the closure as it is set when the greeting comes.
  fileprivate func greeted(_ browser: Browser) {
    onBrowserGreeted?(browser)
  }

  /// Starts a waiting call with a completion context and a cancellation, and waits for it.
  private func waiting<Value: Sendable>(
    unknown: Value,
    start: (OpaquePointer, UnsafeMutableRawPointer, OpaquePointer) -> bb_status
  ) async -> Value {
    guard let handle, let cancellation = Cancellation() else { return unknown }
    return await withTaskCancellationHandler {
      await withCheckedContinuation { (continuation: CheckedContinuation<Value, Never>) in
        let call = Pending(continuation, unknown: unknown)
        let key = ObjectIdentifier(call)
        call.finished = { [weak self] in self?.pending[key] = nil }
        // Retained for the library, which hands it back once, to the completion.
        let context = Unmanaged.passRetained(call).toOpaque()
        if start(handle, context, cancellation.pointer) == BB_OK {
          pending[key] = call
        } else {
          Unmanaged<Pending<Value>>.fromOpaque(context).release()
          call.endUnknown()
        }
      }
    } onCancel: {
      cancellation.cancel()
    }
  }
}

/// Keeps one observer registered; cancelling it (or letting it go) removes the observer.
@MainActor
public final class Observation {
  private var subscription: OpaquePointer?
  private var context: UnsafeMutableRawPointer?

  nonisolated init() {}

  fileprivate func hold(_ subscription: OpaquePointer, _ context: UnsafeMutableRawPointer) {
    self.subscription = subscription
    self.context = context
  }

  public func cancel() {
    bb_subscription_free(subscription)
    subscription = nil
    if let context { Unmanaged<Observer>.fromOpaque(context).release() }
    context = nil
  }

  // On the main actor, where subscriptions are freed.
  isolated deinit { cancel() }
}

// MARK: - Handles and contexts

/// A value handed between threads that is used on the main queue only.
struct UncheckedBox<T>: @unchecked Sendable {
  let value: T
  init(_ value: T) { self.value = value }
}

/// What the service frees last: its handle, once, and the greeting's subscription and context.
@MainActor
private final class Owned {
  let service: OpaquePointer
  var serviceFreed = false
  var subscriptions: [OpaquePointer] = []
  var contexts: [UnsafeMutableRawPointer] = []

  init(_ service: OpaquePointer) { self.service = service }

  func free() {
    if !serviceFreed { bb_service_free(service) }
    serviceFreed = true
    for subscription in subscriptions { bb_subscription_free(subscription) }
    for context in contexts { Unmanaged<Greeting>.fromOpaque(context).release() }
    subscriptions = []
    contexts = []
  }
}

private final class Greeting {
  weak var service: BrowserBridgeService?
  init(_ service: BrowserBridgeService) { self.service = service }
}

private final class Observer {
  let body: @MainActor () -> Void
  init(_ body: @escaping @MainActor () -> Void) { self.body = body }
}

/// A bb_cancellation, which any thread may cancel.
private final class Cancellation: Sendable {
  nonisolated(unsafe) let pointer: OpaquePointer

  init?() {
    var made: OpaquePointer?
    guard bb_cancellation_create(&made, nil) == BB_OK, let made else { return nil }
    pointer = made
  }

  func cancel() { bb_cancellation_cancel(pointer) }

  deinit { bb_cancellation_free(pointer) }
}

@MainActor
private protocol Ending: AnyObject {
  func endUnknown()
  /// Gives back the reference retained for the library's completion, which will never run.
  func releaseLibrarysReference()
}

/// One waiting call: resumed once, by its completion or, when the service is closed first, with
/// the value that says nothing is known.
@MainActor
private final class Pending<Value: Sendable>: Ending {
  private var continuation: CheckedContinuation<Value, Never>?
  private let unknown: Value
  var finished: (() -> Void)?

  init(_ continuation: CheckedContinuation<Value, Never>, unknown: Value) {
    self.continuation = continuation
    self.unknown = unknown
  }

  func resume(_ value: Value) {
    guard let continuation else { return }
    self.continuation = nil
    finished?()
    finished = nil
    continuation.resume(returning: value)
  }

  func endUnknown() { resume(unknown) }

  func releaseLibrarysReference() { Unmanaged.passUnretained(self).release() }

  /// The completion function's part: on the main queue, with the context it was given.
  nonisolated static func complete(_ context: UnsafeMutableRawPointer?, _ value: Value) {
    let call = Unmanaged<Pending<Value>>.fromOpaque(context!)
    MainActor.assumeIsolated {
      call.takeRetainedValue().resume(value)
    }
  }
}
