// Decoder throughput for tap-sized and 1 MiB messages fed in read-sized chunks, beside memchr and
// memcpy over the same buffer as the ceiling.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "wire/Framing.hpp"

namespace {

using browser_bridge::Bytes;
using browser_bridge::ChromeFrameDecoder;
namespace ChromeFraming = browser_bridge::ChromeFraming;
using browser_bridge::LineDecoder;
namespace LineFraming = browser_bridge::LineFraming;

// 8 << 20 is 8,388,608 bytes (8 MiB), an upper bound unless a single framed message is longer.
constexpr std::size_t kStreamBytes = 8 << 20;

const Bytes& tapMessage() {
  static const Bytes message = R"({"at":1700000000123,"r":"none","t":"tap"})";  // 42 bytes
  return message;
}

Bytes bigMessage() {
  Bytes message = "{\"t\":\"x\",\"pad\":\"";
  // Fills the message to exactly the limit that decode() gives its decoder: 16 bytes of opening
  // text, the padding, and 2 bytes kept back for the closing quote and brace. With a limit of
  // 1,048,576 that makes 1,048,558 letters.
  message.append(ChromeFraming::maxMessageBytes - message.size() - 2, 'a');
  message += "\"}";
  return message;
}

// A stream of about kStreamBytes made of copies of `message`, framed by `frame`.
template <typename Frame>
Bytes stream(const Bytes& message, Frame frame, std::size_t& count) {
  Bytes out;
  count = 0;
  const Bytes one = frame(message);
  // Adds whole frames only, so the stream never ends inside a message. The count == 0 case
  // guarantees one copy even when a frame exceeds the target size. A 1 MiB message fits 7 times,
  // since the framing bytes push 8 copies past 8 MiB.
  while (out.size() + one.size() <= kStreamBytes || count == 0) {
    out += one;
    ++count;
  }
  return out;
}

template <typename Decoder, typename Frame>
void decode(benchmark::State& state, const Bytes& message, Frame frame) {
  const auto chunk = static_cast<std::size_t>(state.range(0));
  std::size_t count = 0;
  const Bytes input = stream(message, frame, count);
  for (auto _ : state) {
    // A new decoder for each pass starts without buffered bytes; its construction is part of the
    // measured time.
    Decoder decoder(ChromeFraming::maxMessageBytes);
    std::size_t seen = 0;
    // Chunk borders fall anywhere in a frame, so the decoder has to keep partial messages between
    // pushes. With 64 KiB chunks a 1 MiB message spans at least 16 pushes, most of which complete
    // nothing. substr shortens the last chunk.
    for (std::size_t at = 0; at < input.size(); at += chunk) {
      auto out = decoder.push(std::string_view(input).substr(at, chunk));
      seen += out->size();
      benchmark::DoNotOptimize(out);
    }
    if (seen != count) state.SkipWithError("lost messages");
  }
  // Bytes include the framing, while items count messages, so the two rates describe the same
  // passes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

void BM_ChromeFrameDecoder_Tap(benchmark::State& state) {
  decode<ChromeFrameDecoder>(state, tapMessage(), ChromeFraming::frame);
}
void BM_ChromeFrameDecoder_1MiB(benchmark::State& state) {
  // The temporary message lives until decode() returns, long enough for the reference it takes.
  decode<ChromeFrameDecoder>(state, bigMessage(), ChromeFraming::frame);
}
void BM_LineDecoder_Tap(benchmark::State& state) {
  decode<LineDecoder>(state, tapMessage(), LineFraming::frame);
}
void BM_LineDecoder_1MiB(benchmark::State& state) {
  decode<LineDecoder>(state, bigMessage(), LineFraming::frame);
}

// The ceiling: one pass of memchr (finding line ends) and of memcpy (copying payloads out) over
// the same tap stream, in the same chunks.
void BM_Ceiling_Memchr(benchmark::State& state) {
  const auto chunk = static_cast<std::size_t>(state.range(0));
  std::size_t count = 0;
  const Bytes input = stream(tapMessage(), LineFraming::frame, count);
  for (auto _ : state) {
    std::size_t lines = 0;
    for (std::size_t at = 0; at < input.size(); at += chunk) {
      const char* p = input.data() + at;
      const char* end = input.data() + std::min(input.size(), at + chunk);
      // Each search resumes one byte past the last line end. When that was the chunk's final byte,
      // the length is zero and memchr returns null, which ends the loop.
      while (const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
        ++lines;
        p = static_cast<const char*>(found) + 1;
      }
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

void BM_Ceiling_Memcpy(benchmark::State& state) {
  const auto chunk = static_cast<std::size_t>(state.range(0));
  std::size_t count = 0;
  const Bytes input = stream(tapMessage(), LineFraming::frame, count);
  // Allocated once outside the timed loop and reused; n never exceeds chunk, so each copy fits.
  std::vector<char> target(chunk);
  for (auto _ : state) {
    for (std::size_t at = 0; at < input.size(); at += chunk) {
      const std::size_t n = std::min(chunk, input.size() - at);
      std::memcpy(target.data(), input.data() + at, n);
      // Tells the compiler that memory may be read here, since no code reads the copied bytes.
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

// The argument is the chunk size in bytes, 16,384 or 65,536, the same for decoders and ceilings so
// that their rates compare.
BENCHMARK(BM_ChromeFrameDecoder_Tap)->Arg(16 << 10)->Arg(64 << 10);
BENCHMARK(BM_ChromeFrameDecoder_1MiB)->Arg(16 << 10)->Arg(64 << 10);
BENCHMARK(BM_LineDecoder_Tap)->Arg(16 << 10)->Arg(64 << 10);
BENCHMARK(BM_LineDecoder_1MiB)->Arg(16 << 10)->Arg(64 << 10);
BENCHMARK(BM_Ceiling_Memchr)->Arg(16 << 10)->Arg(64 << 10);
BENCHMARK(BM_Ceiling_Memcpy)->Arg(16 << 10)->Arg(64 << 10);

}  // namespace
