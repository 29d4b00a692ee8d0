// The latency of `await verdict(forTapAt:frontmost:)` when the extension's report is already
// there: from the call to its return, through the C interface, the main queue and the Swift
// continuation, with the real helper on a real socket.
//
//   velto-swift-bench [ROUNDS]   (BB_LIBRARY_DIR or BB_HELPER names the helper; default 1000)
import BrowserBridge
import BrowserBridgeTestSupport
import Dispatch
import Foundation

let rounds = CommandLine.arguments.dropFirst().first.flatMap { Int($0) } ?? 1000
let chrome = "com.google.Chrome"
let folder = try TemporaryFolder()
let service = try BrowserBridgeService(socketPath: folder.path + "/b.sock", appVersion: "1.0.0")
var greeted = false
service.onBrowserGreeted = { _ in greeted = true }
service.start()
let peer = try ExtensionPeer(socketPath: service.socketPath, bundleID: chrome)
peer.send(#"{"t":"hello","v":1,"ext":"1.4.2","key":"Alt"}"#)
for _ in 0..<2000 where !greeted { try await Task.sleep(for: .milliseconds(5)) }
guard greeted else { fatalError("the helper's extension never greeted") }

var latencies: [Duration] = []
var answeredOtherwise = 0
let clock = ContinuousClock()
for _ in 0..<rounds {
  let tap = Date()
  peer.send(tapReport(at: tap))
  // Time for the report to reach the service (helper, socket, server thread, main queue): the
  // measured call then finds it there.
  try await Task.sleep(for: .milliseconds(5))
  let start = clock.now
  let verdict = await service.verdict(forTapAt: tap, frontmost: chrome)
  latencies.append(clock.now - start)
  if verdict != .mine { answeredOtherwise += 1 }
}
service.close()
_ = peer.quit()

// The floor under it: a continuation resumed from a function submitted to the main queue, the
// same two hops (the completion's task, then the awaiting task's resumption) without the bridge.
var floor: [Duration] = []
for _ in 0..<rounds {
  try await Task.sleep(for: .milliseconds(1))
  let start = clock.now
  await withCheckedContinuation { (continuation: CheckedContinuation<Void, Never>) in
    DispatchQueue.main.async { continuation.resume() }
  }
  floor.append(clock.now - start)
}

func microseconds(_ duration: Duration) -> Double {
  Double(duration.components.seconds) * 1e6 + Double(duration.components.attoseconds) / 1e12
}
func report(_ what: String, _ samples: [Duration]) {
  let sorted = samples.sorted()
  let median = microseconds(sorted[sorted.count / 2])
  let p99 = microseconds(sorted[min(sorted.count - 1, sorted.count * 99 / 100)])
  print(
    String(
      format: "%@: %d rounds, median %.1f µs, p99 %.1f µs", what, sorted.count, median, p99))
}
report("await verdict, report already there", latencies)
report("floor: a main-queue hop resuming a continuation", floor)
if answeredOtherwise > 0 {
  print("\(answeredOtherwise) rounds found no report yet (their verdict waited)")
  exit(1)
}
