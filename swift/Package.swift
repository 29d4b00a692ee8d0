// swift-tools-version:6.0
// The browser bridge for Swift hosts: the module BrowserBridge over the library's C interface
// (libbrowserbridge), on the main dispatch queue.
//
// The library is built by CMake; BB_LIBRARY_DIR names the folder that holds libbrowserbridge.so
// (scripts/swift.sh sets it to a build's folder). Without it, the linker looks in its own
// folders, where an installed library is.
import PackageDescription

let libraryDirectory = Context.environment["BB_LIBRARY_DIR"]
let linkerSettings: [LinkerSetting] =
  libraryDirectory.map { [.unsafeFlags(["-L", $0, "-Xlinker", "-rpath", "-Xlinker", $0])] } ?? []

let package = Package(
  name: "BrowserBridge",
  products: [
    .library(name: "BrowserBridge", targets: ["BrowserBridge"]),
    .executable(name: "velto-swift-host", targets: ["velto-swift-host"]),
    .executable(name: "velto-swift-bench", targets: ["velto-swift-bench"]),
  ],
  targets: [
    .systemLibrary(name: "CBrowserBridge"),
    .target(
      name: "BrowserBridge", dependencies: ["CBrowserBridge"], linkerSettings: linkerSettings),
    .executableTarget(
      name: "velto-swift-host", dependencies: ["BrowserBridge"], linkerSettings: linkerSettings),
    // The real helper as a browser starts it, for the tests and the benchmark.
    .target(name: "BrowserBridgeTestSupport"),
    .executableTarget(
      name: "velto-swift-bench", dependencies: ["BrowserBridge", "BrowserBridgeTestSupport"],
      linkerSettings: linkerSettings),
    .testTarget(
      name: "BrowserBridgeTests", dependencies: ["BrowserBridge", "BrowserBridgeTestSupport"],
      linkerSettings: linkerSettings),
  ],
  swiftLanguageModes: [.v6]
)
