// The relay's check of every extension message (one strict JSON object with a string "t"):
// classifyMessage over a tap, a greeting, a 1 MiB message (all taken by the quick scan) and a
// message with escapes (taken by the full parser's streaming pass). Built with
// BB_BENCH_SIMDJSON=ON, simdjson's DOM parser does the same job beside it.
#include <string>

#include <benchmark/benchmark.h>

#ifdef BB_BENCH_SIMDJSON
#include <simdjson.h>
#endif

#include "wire/Framing.hpp"
#include "wire/MessageClassification.hpp"

using namespace browser_bridge;

namespace {

std::string tap() {
  return R"({"at":1700000000123,"r":"none","t":"tap","x":1})";
}
std::string greeting() {
  return R"({"t":"hello","v":1,"browser":"ext.guess","ext":"1.4.2","caps":["tap","translate"]})";
}
std::string big() {
  std::string payload = R"({"t":"tap","pad":")";
  payload += std::string(ChromeFraming::maxMessageBytes - payload.size() - 2, 'x');
  return payload + "\"}";
}

std::string escaped() {
  return R"({"t":"tap","title":"caf\u00e9 \"quoted\"","at":1.7e12})";
}

const std::string& input(int which) {
  static const std::string texts[] = {tap(), greeting(), big(), escaped()};
  return texts[which];
}

void BM_Classify(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(classifyMessage(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

#ifdef BB_BENCH_SIMDJSON
// The same check with simdjson: validate the whole text as one document, then take the last
// top-level "t" and whether it is a string. simdjson reads from a buffer with padding after the
// text; the relay's buffers have none, so with `copy` each message is first copied into the
// parser's padded buffer, as the relay would have to.
void BM_Simdjson(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  const bool copy = state.range(1) != 0;
  const simdjson::padded_string padded(text);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::object object;
    const auto error = copy ? parser.parse(text.data(), text.size(), true).get(object)
                            : parser.parse(padded).get(object);
    bool stringType = false;
    if (!error) {
      for (const auto field : object) {
        if (field.key == "t") stringType = field.value.is_string();
      }
    }
    benchmark::DoNotOptimize(stringType);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
#endif

}  // namespace

// 0: a 47-byte tap, 1: a greeting, 2: a 1 MiB message, 3: a message with escapes.
BENCHMARK(BM_Classify)->Arg(0)->Arg(1)->Arg(2)->Arg(3);
#ifdef BB_BENCH_SIMDJSON
// The same messages; second argument 1: including the copy into the padded buffer.
BENCHMARK(BM_Simdjson)->ArgsProduct({{0, 1, 2, 3}, {1, 0}});
#endif
