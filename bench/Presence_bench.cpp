// The presence scan over every catalog browser, each with N profile folders on a real disk, in
// the two shapes that bound its cost: no permitted extension anywhere (every profile is checked
// for every permitted identifier) and the extension in the first profile (each identifier found at
// once or checked everywhere). The scan should grow linearly with N. Then one record file
// (Preferences) of 16 MiB read by the scan's streaming pass, beside the document it replaced.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "browser_bridge/BrowserCatalog.hpp"
#include "browser_bridge/ExtensionPresence.hpp"
#include "browser_bridge/NativeHostManifest.hpp"
#include "wire/Json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace browser_bridge;

// A populated Application Support folder, removed again at the end.
class Tree {
 public:
  Tree(int profiles, bool installed) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bb-presence-XXXXXX";
    root_ = ::mkdtemp(pattern.data());
    for (const auto& browser : BrowserCatalog::all()) {
      const fs::path data = browser.folderURL(root_);
      fs::create_directories(data / "System Profile");
      fs::create_directories(data / "Guest Profile");
      for (int p = 0; p < profiles; ++p) {
        const fs::path extensions =
            data / (p == 0 ? std::string("Default") : "Profile " + std::to_string(p)) /
            "Extensions";
        // Other extensions a profile typically holds.
        fs::create_directories(extensions / "aapocclcgogkmnckokdopfmhonfmgoek");
        fs::create_directories(extensions / "ghbmnnjooekpmoecnnnilnnbdlolhkhi");
        if (installed && p == 0) {
          fs::create_directories(extensions / std::string(NativeHostManifest::extensionIDs[0]));
        }
      }
    }
  }
  ~Tree() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

void scan(benchmark::State& state, bool installed) {
  const int profiles = static_cast<int>(state.range(0));
  const Tree tree(profiles, installed);
  const auto browsers = BrowserCatalog::all();
  FileManager& files = FileManager::defaultManager();
  std::size_t found = 0;
  for (auto _ : state) {
    auto result = ExtensionPresence::scan(tree.root(), browsers, files);
    found = result.size();
    benchmark::DoNotOptimize(result);
  }
  if (found != (installed ? browsers.size() : 0)) state.SkipWithError("unexpected scan result");
  const double scannedBrowsers = static_cast<double>(state.iterations() * browsers.size());
  state.counters["per_browser"] = benchmark::Counter(
      scannedBrowsers, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["per_profile"] = benchmark::Counter(
      scannedBrowsers * profiles, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetComplexityN(profiles);
}

void BM_ScanWithoutExtension(benchmark::State& state) {
  scan(state, false);
}
void BM_ScanWithExtensionInDefault(benchmark::State& state) {
  scan(state, true);
}

BENCHMARK(BM_ScanWithoutExtension)
    ->Arg(10)
    ->Arg(25)
    ->Arg(50)
    ->Arg(100)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_ScanWithExtensionInDefault)
    ->Arg(10)
    ->Arg(25)
    ->Arg(50)
    ->Arg(100)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

// 16 MiB of record file: the costliest JSON per byte ("[[],[],...]", two events and, as a
// document, one value every three bytes), or profile-like members (objects of short strings and
// numbers), with the Chrome Web Store extension recorded at the end.
std::string recordFile(bool costliest) {
  constexpr std::size_t kBytes = 16u << 20;
  std::string text = R"({"pad":)";
  if (costliest) {
    text += "[[]";
    while (text.size() + 64 < kBytes) text += ",[]";
    text += "]";
  } else {
    text += "{";
    for (int i = 0; text.size() + 200 < kBytes; ++i) {
      text += (i == 0 ? "" : ",") + std::string(R"("site)") + std::to_string(i) +
              R"(":{"last_visit":"13300000000000000","score":4.5,"flags":[1,2,3]})";
    }
    text += "}";
  }
  text += R"(,"extensions":{"settings":{")" + std::string(NativeHostManifest::extensionIDs[0]) +
          R"(":{"location":4}}}})";
  return text;
}

void records(benchmark::State& state, bool costliest, bool document) {
  const std::string text = recordFile(costliest);
  std::size_t found = 0;
  for (auto _ : state) {
    if (document) {
      // What the scan did before: the whole file as a document, then a look-up.
      const auto value = json::parse(text);
      found = value && value->contains("extensions") ? 1 : 0;
    } else {
      found = ExtensionPresence::recordedExtensions(text).size();
    }
    benchmark::DoNotOptimize(found);
  }
  if (found != 1) state.SkipWithError("the record was not found");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_RecordFileStreamed(benchmark::State& state) {
  records(state, state.range(0) != 0, false);
}
void BM_RecordFileAsDocument(benchmark::State& state) {
  records(state, state.range(0) != 0, true);
}

// Argument 1: the costliest text; 0: profile-like members.
BENCHMARK(BM_RecordFileStreamed)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordFileAsDocument)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
