import Foundation

/// The real VeltoBridge helper, started as a browser starts it: its standard input and output
/// carry native-messaging frames (a 4-byte little-endian length, then JSON), and it connects to
/// the application's socket named in its environment.
public final class ExtensionPeer: Sendable {
  /// The frames the helper writes, in order; finished at the end of its output.
  public let frames: AsyncStream<String>
  private let process: Process
  private let input: FileHandle

  /// The helper program: BB_HELPER, else bin/VeltoBridge in BB_LIBRARY_DIR (a CMake build).
  public static var helperPath: String? {
    let environment = ProcessInfo.processInfo.environment
    if let helper = environment["BB_HELPER"] { return helper }
    return environment["BB_LIBRARY_DIR"].map { $0 + "/bin/VeltoBridge" }
  }

  /// Starts the helper for the browser `bundleID`, with the extension's origin, to `socketPath`.
  public init(
    socketPath: String, bundleID: String,
    origin: String = "chrome-extension://jnfkhagpcedblmoijpkgfhanclebodmh/"
  ) throws {
    guard let helper = Self.helperPath else {
      throw CocoaError(.fileNoSuchFile, userInfo: [NSLocalizedDescriptionKey: "no helper"])
    }
    let process = Process()
    process.executableURL = URL(fileURLWithPath: helper)
    process.arguments = [origin]
    var environment = ProcessInfo.processInfo.environment
    environment["VELTO_BRIDGE_SOCKET"] = socketPath
    environment["VELTO_BRIDGE_BROWSER"] = bundleID
    environment["VELTO_BRIDGE_RETRY_SECONDS"] = "0.05"
    process.environment = environment
    let stdin = Pipe()
    let stdout = Pipe()
    process.standardInput = stdin
    process.standardOutput = stdout
    try process.run()
    self.process = process
    input = stdin.fileHandleForWriting
    let (frames, continuation) = AsyncStream<String>.makeStream()
    self.frames = frames
    let output = stdout.fileHandleForReading
    // A thread of its own reads the frames, blocking, until the helper's output ends.
    Thread.detachNewThread {
      while let header = Self.read(output, 4) {
        let length = header.enumerated().reduce(0) { $0 | Int($1.element) << (8 * $1.offset) }
        guard let body = Self.read(output, length) else { break }
        continuation.yield(String(decoding: body, as: UTF8.self))
      }
      continuation.finish()
    }
  }

  /// Writes one frame.
  public func send(_ json: String) {
    let body = Data(json.utf8)
    var frame = Data((0..<4).map { UInt8(truncatingIfNeeded: body.count >> (8 * $0)) })
    frame.append(body)
    input.write(frame)
  }

  /// Closes the helper's input, as a browser does when the page goes, and waits for its exit.
  public func quit() -> Int32 {
    try? input.close()
    process.waitUntilExit()
    return process.terminationStatus
  }

  private static func read(_ handle: FileHandle, _ count: Int) -> Data? {
    var data = Data()
    while data.count < count {
      guard let chunk = try? handle.read(upToCount: count - data.count), !chunk.isEmpty else {
        return nil
      }
      data.append(chunk)
    }
    return data
  }
}

/// A folder of its own under the temporary folder (TMPDIR), removed with the value.
public final class TemporaryFolder: Sendable {
  public let path: String

  public init() throws {
    let base = FileManager.default.temporaryDirectory.path
    var template = Array((base + "/bb-swift-XXXXXX").utf8CString)
    guard mkdtemp(&template) != nil else { throw CocoaError(.fileWriteUnknown) }
    path = String(
      decoding: template.prefix { $0 != 0 }.map { UInt8(bitPattern: $0) }, as: UTF8.self)
  }

  deinit { try? FileManager.default.removeItem(atPath: path) }
}

/// The "id" of a translatePage request among the helper's frames; nil for other frames.
public func translateRequestID(_ frame: String) -> Int? {
  guard frame.contains(#""t":"translatePage""#),
    let range = frame.range(of: #""id":"#)
  else { return nil }
  return Int(frame[range.upperBound...].prefix { $0.isNumber })
}

/// A tap report of the extension, at `date`.
public func tapReport(at date: Date, result: String = "mine") -> String {
  #"{"t":"tap","at":\#(Int64((date.timeIntervalSince1970 * 1000).rounded())),"r":"\#(result)"}"#
}
