// Bundle-identifier matching, which lower-cases both sides on every call, and the catalog lookup
// that walks every entry in the worst case.
#include <benchmark/benchmark.h>

#include <string>

#include "browser_bridge/BrowserCatalog.hpp"

namespace {

using namespace browser_bridge;

// The expected results in the cases below are written for the identifier com.google.Chrome, so the
// entry at index 0 has to be the one it matches.
const BrowserKind& chrome() {
  return BrowserCatalog::all()[0];
}

void BM_Matches(benchmark::State& state, std::string bundleID, bool expected) {
  const BrowserKind& kind = chrome();
  for (auto _ : state) {
    // Makes the compiler assume the string may have changed, so the match cannot be worked out
    // once and moved out of the loop.
    benchmark::DoNotOptimize(bundleID);
    const bool matched = kind.matches(bundleID);
    benchmark::DoNotOptimize(matched);
    if (matched != expected) {
      // A range-based loop does not end by itself after SkipWithError, hence the break.
      state.SkipWithError("wrong match");
      break;
    }
  }
}
BENCHMARK_CAPTURE(BM_Matches, equal, std::string("com.google.Chrome"), true);
BENCHMARK_CAPTURE(BM_Matches, other_case, std::string("COM.GOOGLE.CHROME"), true);
BENCHMARK_CAPTURE(BM_Matches, web_app,
                  std::string("com.google.Chrome.app.kjgfgldnnfoeklkmfkjfagphfepbbdan"), true);
BENCHMARK_CAPTURE(BM_Matches, miss, std::string("com.microsoft.edgemac.Canary"), false);
// The bytes C3 89 and C3 A9 are É and é in UTF-8, so lower-casing meets bytes outside ASCII after
// the lower-case browser prefix.
BENCHMARK_CAPTURE(BM_Matches, non_ascii, std::string("com.google.chrome.app.\xC3\x89t\xC3\xA9"),
                  true);

void BM_Lookup(benchmark::State& state, std::string bundleID, bool found) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(bundleID);
    const BrowserKind* kind = BrowserCatalog::browser(bundleID);
    benchmark::DoNotOptimize(kind);
    // A null pointer means that no entry matched.
    if ((kind != nullptr) != found) {
      state.SkipWithError("wrong lookup");
      break;
    }
  }
}
BENCHMARK_CAPTURE(BM_Lookup, first_entry, std::string("com.google.Chrome"), true);
BENCHMARK_CAPTURE(BM_Lookup, last_entry, std::string("company.thebrowser.Browser"), true);
BENCHMARK_CAPTURE(BM_Lookup, unknown, std::string("com.example.unknown"), false);

}  // namespace
