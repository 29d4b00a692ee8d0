import CBrowserBridge
import Foundation

/// The answer to "did an extension claim this tap?".
public enum TapVerdict: Sendable, Hashable {
  /// The extension handles it: stay silent.
  case mine
  /// The extension saw it and found nothing to read.
  case noText
  /// The extension is paused by its user: stay silent.
  case paused
  /// Nothing is known: no report in time, or the wait was cancelled.
  case timeout

  init(_ verdict: bb_verdict) {
    switch verdict {
    case BB_VERDICT_MINE: self = .mine
    case BB_VERDICT_NO_TEXT: self = .noText
    case BB_VERDICT_PAUSED: self = .paused
    default: self = .timeout
    }
  }

  /// Whether the application stays silent about the tap.
  public var silencesApp: Bool { self == .mine || self == .paused }
}

/// One supported Chromium-family browser, an entry of the library's catalog.
public struct Browser: Sendable, Hashable {
  public let name: String
  /// Its data folder relative to Application Support, e.g. "Google/Chrome".
  public let id: String
  public let bundleIDs: [String]
  /// The identifier of the extension in the store that serves this browser.
  public let storeExtensionID: String

  init(_ browser: OpaquePointer) {
    name = String(cString: bb_browser_name(browser))
    id = String(cString: bb_browser_id(browser))
    bundleIDs = (0..<bb_browser_bundle_id_count(browser)).map {
      String(cString: bb_browser_bundle_id_at(browser, $0))
    }
    storeExtensionID = String(cString: bb_browser_store_extension_id(browser))
  }

  /// The whole catalog, in its fixed order (Chrome first).
  public static let catalog: [Browser] = (0..<bb_catalog_count()).map {
    Browser(bb_catalog_at($0))
  }
}

/// One row of the per-browser status list.
public struct BrowserStatus: Sendable, Hashable {
  public let browser: Browser
  /// At least one greeted connection is from this browser.
  public let connected: Bool
  /// Found by the presence scan.
  public let installed: Bool
  /// The extension identifier to offer when connecting.
  public let extensionID: String?
}

/// One helper connection and what its extension said in its greeting.
public struct Connection: Sendable, Hashable {
  public let id: Int64
  public let greeted: Bool
  public let browserBundleID: String?
  public let origin: String?
  public let extensionVersion: String?
  public let key: String?
  public let extensionID: String?
}

/// A property of the service whose observers are told of each change.
public enum BridgeProperty: Sendable, Hashable, CaseIterable {
  case connections, presence, isListening, statuses

  var c: bb_property {
    switch self {
    case .connections: BB_PROPERTY_CONNECTIONS
    case .presence: BB_PROPERTY_PRESENCE
    case .isListening: BB_PROPERTY_IS_LISTENING
    case .statuses: BB_PROPERTY_STATUSES
    }
  }
}

/// A failure of the C interface: its code and its message for people.
public struct BridgeError: Error, Sendable, CustomStringConvertible {
  public let code: Int
  public let message: String
  public var description: String { message }

  /// Throws for a failed status, taking the error object over.
  static func check(_ status: bb_status, _ error: OpaquePointer?) throws(BridgeError) {
    defer { bb_error_free(error) }
    guard status != BB_OK else { return }
    throw BridgeError(code: Int(status.rawValue), message: String(cString: bb_error_message(error)))
  }
}

/// The log's records, as the library's log sink hands them over.
public enum BridgeLog {
  public enum Level: Sendable { case `default`, error }

  /// Sends every record of the library to `handler` (on the thread that logged it: the service's
  /// on the main queue), or back to syslog for nil.
  @MainActor public static func setHandler(_ handler: (@Sendable (Level, String) -> Void)?) {
    let previous = current
    guard let handler else {
      _ = bb_set_log_sink(nil, nil, nil)
      previous?.release()
      current = nil
      return
    }
    let box = Unmanaged.passRetained(Handler(handler))
    _ = bb_set_log_sink(
      { context, level, _, _, message in
        let handler = Unmanaged<Handler>.fromOpaque(context!).takeUnretainedValue()
        handler.body(level == BB_LOG_ERROR ? .error : .default, String(cString: message!))
      }, box.toOpaque(), nil)
    // Once bb_set_log_sink returns, the previous handler is called no more.
    previous?.release()
    current = box
  }

  private final class Handler: Sendable {
    let body: @Sendable (Level, String) -> Void
    init(_ body: @escaping @Sendable (Level, String) -> Void) { self.body = body }
  }
  // The handler the library holds, retained until another replaces it.
  @MainActor private static var current: Unmanaged<Handler>?
}

func optionalText(_ text: UnsafePointer<CChar>?) -> String? {
  text.map { String(cString: $0) }
}

/// Runs `body` with a C text for `text`, or NULL for nil.
func withOptionalCString<R>(_ text: String?, _ body: (UnsafePointer<CChar>?) -> R) -> R {
  guard let text else { return body(nil) }
  return text.withCString { body($0) }
}
