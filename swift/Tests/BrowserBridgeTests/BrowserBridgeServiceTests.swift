import BrowserBridge
import BrowserBridgeTestSupport
import Dispatch
import Foundation
import XCTest

/// The Swift service on the main queue against the real helper on a real socket: each test starts
/// its own service in a temporary folder and a helper for Chrome that greets it.
@MainActor
final class BrowserBridgeServiceTests: XCTestCase {
  private static let chrome = "com.google.Chrome"
  /// Set on the main queue: tells a callback on it from one elsewhere without trapping.
  private static let mainQueueKey: DispatchSpecificKey<Bool> = {
    let key = DispatchSpecificKey<Bool>()
    DispatchQueue.main.setSpecific(key: key, value: true)
    return key
  }()

  private var folder: TemporaryFolder!
  private var service: BrowserBridgeService!
  private var peer: ExtensionPeer?
  /// Callbacks that ran off the main queue.
  private var offMainQueue = 0

  override func setUp() async throws {
    guard ExtensionPeer.helperPath != nil else {
      throw XCTSkip("no helper: set BB_LIBRARY_DIR to a CMake build (scripts/swift.sh does)")
    }
    folder = try TemporaryFolder()
    service = try BrowserBridgeService(socketPath: folder.path + "/b.sock", appVersion: "2.4.1")
  }

  override func tearDown() async throws {
    service?.close()
    if let peer { _ = peer.quit() }
    XCTAssertEqual(offMainQueue, 0, "every callback on the main queue")
  }

  private func noteQueue() {
    if DispatchQueue.getSpecific(key: Self.mainQueueKey) != true { offMainQueue += 1 }
  }

  /// Waits, turning the main actor, until `condition` holds (at most ten seconds: a fault, not a
  /// slow machine, keeps it from holding that long).
  private func until(_ condition: () -> Bool) async {
    for _ in 0..<2000 where !condition() {
      try? await Task.sleep(for: .milliseconds(5))
    }
  }

  /// Starts the service and a helper for Chrome, whose extension greets; returns the helper once
  /// the greeting reached the service.
  @discardableResult
  private func greetedPeer() async throws -> ExtensionPeer {
    service.start()
    XCTAssertTrue(service.isListening)
    var greeted: [Browser] = []
    service.onBrowserGreeted = { [unowned self] browser in
      noteQueue()
      greeted.append(browser)
    }
    let peer = try ExtensionPeer(socketPath: service.socketPath, bundleID: Self.chrome)
    self.peer = peer
    peer.send(#"{"t":"hello","v":1,"ext":"1.4.2","key":"Alt"}"#)
    await until { !greeted.isEmpty && service.connections.first?.greeted == true }
    XCTAssertEqual(greeted.map(\.name), ["Chrome"])
    return peer
  }

  /// The next translatePage request among the helper's frames.
  private func nextTranslateRequest(_ peer: ExtensionPeer) async -> Int? {
    for await frame in peer.frames {
      if let id = translateRequestID(frame) { return id }
    }
    return nil
  }

  func testGreetingConnectionsStatusesAndObservers() async throws {
    var listeningChanges = 0
    let observation = service.observe(.isListening) { [unowned self] in
      noteQueue()
      listeningChanges += 1
    }
    let statusChanges = service.changes(of: .statuses)
    try await greetedPeer()
    XCTAssertEqual(listeningChanges, 1)

    let connection = try XCTUnwrap(service.connections.first)
    XCTAssertEqual(service.connections.count, 1)
    XCTAssertEqual(connection.browserBundleID, Self.chrome)
    XCTAssertEqual(connection.extensionVersion, "1.4.2")
    XCTAssertEqual(connection.key, "Alt")
    XCTAssertEqual(connection.extensionID, "jnfkhagpcedblmoijpkgfhanclebodmh")
    XCTAssertEqual(connection.origin, "chrome-extension://jnfkhagpcedblmoijpkgfhanclebodmh/")

    let chrome = try XCTUnwrap(service.statuses.first { $0.browser.name == "Chrome" })
    XCTAssertTrue(chrome.connected)
    XCTAssertEqual(chrome.extensionID, "jnfkhagpcedblmoijpkgfhanclebodmh")
    XCTAssertEqual(chrome.browser, Browser.catalog.first)

    // The stream has heard of the status list's changes (the connection, its greeting).
    var iterator = statusChanges.makeAsyncIterator()
    let heard: Void? = await iterator.next()
    XCTAssertNotNil(heard)

    // Cancelled, the observer hears no more.
    observation.cancel()
    service.stop()
    XCTAssertFalse(service.isListening)
    XCTAssertEqual(listeningChanges, 1)
  }

  func testVerdictAndTranslationThroughTheHelper() async throws {
    let peer = try await greetedPeer()
    let tap = Date()
    peer.send(tapReport(at: tap))
    let verdict = await service.verdict(forTapAt: tap, frontmost: Self.chrome)
    XCTAssertEqual(verdict, .mine)
    peer.send(tapReport(at: Date(), result: "paused"))
    let paused = await service.verdict(forTapAt: Date(), frontmost: Self.chrome)
    XCTAssertEqual(paused, .paused)
    // Another application's tap: no report of Chrome's counts.
    let other = await service.verdict(forTapAt: Date(), frontmost: "com.example.Editor")
    XCTAssertEqual(other, .timeout)

    let translated = Task {
      await service.translatePage(atCG: CGPoint(x: 120.5, y: 80), bundleID: Self.chrome, timeout: 5)
    }
    let request = await nextTranslateRequest(peer)
    let id = try XCTUnwrap(request)
    peer.send(#"{"t":"translated","id":\#(id),"ok":true}"#)
    let result = await translated.value
    XCTAssertTrue(result)
    let nobody = await service.translatePage(
      atCG: .zero, bundleID: "com.example.Nobody", timeout: 5)
    XCTAssertFalse(nobody)
  }

  func testCancelledTasksCompleteAtOnceWithNothingKnown() async throws {
    let peer = try await greetedPeer()
    // A verdict that would wait for a report, and a translation that would wait 30 s.
    let verdict = Task { await service.verdict(forTapAt: Date(), frontmost: Self.chrome) }
    let translation = Task {
      await service.translatePage(atCG: CGPoint(x: 1, y: 2), bundleID: Self.chrome, timeout: 30)
    }
    _ = await nextTranslateRequest(peer)
    verdict.cancel()
    translation.cancel()
    let verdictValue = await verdict.value
    let translationValue = await translation.value
    XCTAssertEqual(verdictValue, .timeout)
    XCTAssertFalse(translationValue)

    // Cancelled before it starts, it ends as it starts.
    let early = Task {
      withUnsafeCurrentTask { $0?.cancel() }
      return await service.translatePage(atCG: .zero, bundleID: Self.chrome, timeout: 30)
    }
    let earlyValue = await early.value
    XCTAssertFalse(earlyValue)
  }

  func testStopAndCloseWithCallsPending() async throws {
    let peer = try await greetedPeer()
    // Stopping closes the connection its translation waits on: false.
    let translated = Task {
      await service.translatePage(atCG: CGPoint(x: 3, y: 4), bundleID: Self.chrome, timeout: 30)
    }
    _ = await nextTranslateRequest(peer)
    service.stop()
    let result = await translated.value
    XCTAssertFalse(result)
    await until { service.connections.isEmpty }
    XCTAssertTrue(service.connections.isEmpty)
    XCTAssertEqual(service.statuses.filter(\.connected), [])

    // Closed with a verdict waiting: nothing known, at once; afterwards every call knows nothing.
    service.start()
    let verdict = Task {
      await service.verdict(forTapAt: Date().addingTimeInterval(5), frontmost: nil)
    }
    try await Task.sleep(for: .milliseconds(20))
    service.close()
    let value = await verdict.value
    XCTAssertEqual(value, .timeout)
    XCTAssertFalse(service.isListening)
    let afterwards = await service.verdict(forTapAt: Date(), frontmost: Self.chrome)
    XCTAssertEqual(afterwards, .timeout)
    XCTAssertFalse(FileManager.default.fileExists(atPath: service.socketPath))
  }
}
