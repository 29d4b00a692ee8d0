// The fuzz targets that read bridge messages start from checked-in seeds and dictionaries
// (fuzz/seeds/<Target>/; fuzz/dicts/<Target>.dict, or messages.dict shared by the decoders).
// Each message kind the code knows must be among them in its current form, so that a new kind is
// fuzzed from the start.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "browser_bridge/BridgeMessage.hpp"
#include "support/MessageKinds.hpp"

namespace browser_bridge {
namespace {

namespace fs = std::filesystem;

const fs::path kFuzz = fs::path(BB_SOURCE_DIR) / "fuzz";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<fs::path> seedsOf(std::string_view target) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(kFuzz / "seeds" / target)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::ranges::sort(files);
  return files;
}

// The variant indices of the messages that `inputs` decode to.
std::set<std::size_t> kindsDecodedFrom(const std::vector<std::string>& inputs) {
  std::set<std::size_t> kinds;
  for (const auto& input : inputs) {
    if (const auto message = BridgeMessage::decode(input)) kinds.insert(message->value.index());
  }
  return kinds;
}

void expectEveryKind(const std::set<std::size_t>& found, std::string_view target) {
  for (std::size_t index = 0; index < testing::messageKindCount; ++index) {
    const auto name = testing::kindName(index);
    EXPECT_TRUE(found.contains(index))
        << "no seed in fuzz/seeds/" << target << "/ decodes to the kind "
        << (name.empty() ? "Unknown" : name);
  }
}

// BridgeMessage_fuzz and DirectDecode_fuzz: each seed file is one message.
TEST(FuzzSeeds, MessageSeedsHoldEveryKind) {
  for (const std::string_view target : {"BridgeMessage_fuzz", "DirectDecode_fuzz"}) {
    std::vector<std::string> inputs;
    for (const auto& file : seedsOf(target)) inputs.push_back(readFile(file));
    expectEveryKind(kindsDecodedFrom(inputs), target);
  }
}

// ServiceLines_fuzz: each seed is lines, each behind one byte that picks the connection.
TEST(FuzzSeeds, ServiceLinesSeedsHoldEveryKind) {
  std::vector<std::string> inputs;
  for (const auto& file : seedsOf("ServiceLines_fuzz")) {
    const std::string text = readFile(file);
    for (std::size_t at = 0; at < text.size();) {
      const auto end = std::min(text.find('\n', at), text.size());
      if (end > at) inputs.push_back(text.substr(at + 1, end - at - 1));
      at = end + 1;
    }
  }
  expectEveryKind(kindsDecodedFrom(inputs), "ServiceLines_fuzz");
}

// The dictionaries of the message targets hold each kind's "t" text as a JSON string.
TEST(FuzzSeeds, DictionariesNameEveryKind) {
  // The message decoders share one dictionary (scripts/fuzz.sh, dictionary_of).
  for (const std::string_view target : {"messages", "ServiceLines_fuzz"}) {
    const std::string dictionary = readFile(kFuzz / "dicts" / (std::string(target) + ".dict"));
    ASSERT_FALSE(dictionary.empty()) << target;
    for (std::size_t index = 0; index < testing::messageKindCount; ++index) {
      const auto name = testing::kindName(index);
      if (name.empty()) continue;  // Unknown: any other text
      const std::string entry = "\"\\\"" + std::string(name) + "\\\"\"";
      EXPECT_NE(dictionary.find("\n" + entry + "\n"), std::string::npos)
          << "fuzz/dicts/" << target << ".dict has no line " << entry;
    }
  }
}

}  // namespace
}  // namespace browser_bridge
