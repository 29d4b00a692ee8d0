// A small host application in Swift: serves the bridge on the main queue until interrupted,
// printing the library's log and each browser's greeting.
//
//   velto-swift-host [--socket PATH]
import BrowserBridge
import Dispatch
import Foundation

// Each line written at once (print buffers when the output is a pipe).
func say(_ line: String) {
  FileHandle.standardOutput.write(Data((line + "\n").utf8))
}

var socketPath: String?
var arguments = CommandLine.arguments.dropFirst()
while let argument = arguments.popFirst() {
  if argument == "--socket", let path = arguments.popFirst() {
    socketPath = path
  } else {
    FileHandle.standardError.write(Data("usage: velto-swift-host [--socket PATH]\n".utf8))
    exit(2)
  }
}

BridgeLog.setHandler { level, message in
  say(level == .error ? "error: \(message)" : message)
}
let service: BrowserBridgeService
do {
  service = try BrowserBridgeService(socketPath: socketPath, appVersion: "1.0.0")
} catch {
  FileHandle.standardError.write(Data("velto-swift-host: \(error)\n".utf8))
  exit(1)
}
service.onBrowserGreeted = { browser in say("greeted: \(browser.name)") }
service.start()
guard service.isListening else { exit(1) }
say("listening at \(service.socketPath)")

// Interrupted (Ctrl-C, or SIGTERM from a service manager): stop, and end.
var interruptions: [DispatchSourceSignal] = []
for signalNumber in [SIGINT, SIGTERM] {
  signal(signalNumber, SIG_IGN)
  let source = DispatchSource.makeSignalSource(signal: signalNumber, queue: .main)
  source.setEventHandler {
    MainActor.assumeIsolated {
      service.close()
      say("stopped")
      exit(0)
    }
  }
  source.resume()
  interruptions.append(source)
}
dispatchMain()
