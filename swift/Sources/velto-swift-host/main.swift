// Serves the bridge at SOCKET (default: the bridge's own path) on the main queue until
// interrupted, printing the library's log and each browser that greets.
import BrowserBridge
import Dispatch
import Foundation

func say(_ line: String) { FileHandle.standardOutput.write(Data((line + "\n").utf8)) }

BridgeLog.setHandler { level, message in say(level == .error ? "error: \(message)" : message) }
let service = try BrowserBridgeService(
  socketPath: CommandLine.arguments.dropFirst().first, appVersion: "1.0.0")
service.onBrowserGreeted = { browser in say("greeted: \(browser.name)") }
service.start()
guard service.isListening else { exit(1) }

signal(SIGINT, SIG_IGN)
let interrupt = DispatchSource.makeSignalSource(signal: SIGINT, queue: .main)
interrupt.setEventHandler {
  MainActor.assumeIsolated { service.close() }
  say("stopped")
  exit(0)
}
interrupt.resume()
dispatchMain()
