// Randomised robustness run over truncated and corrupted frames, and a replay
// of every input kept in segment/testdata (inputs that a coverage-guided fuzz
// run of fuzz_target.cpp found): every input must either parse or be refused,
// without crashing or reading past the frame (each input lives in a heap
// block of exactly its size, so the sanitizer build catches an over-read),
// and whatever parses must encode and read back to the same content.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvane/pkg/ncpv4/ncpv4.h"
#include "orvane/pkg/vodor/vodor.h"

namespace orvane::vodor {
namespace {

using nlohmann::json;
using segment::Content;

std::vector<std::string> Corpus() {
  std::vector<std::string> frames;
  auto add = [&](Content header, bool hc, Content body, bool bc) {
    Message m;
    m.SetHeader(std::move(header), hc).SetBody(std::move(body), bc);
    frames.push_back(m.Build());
  };
  json header = {{"id", "0f8fad5b-d9cb-469f-a165-70867728950e"}, {"type", "response"},
                 {"timestamp", 1700000000}, {"errorCode", 0}, {"error", ""}};
  add(Content(header), false, Content(json{{"users", json::array({json{{"id", 1}}, json{{"id", 2}}})}}), false);
  add(Content(header), true, Content(std::string(300, 'z')), true);
  add(Content(header), false, Content(segment::Bytes(64, 7)), true);
  add(Content(json::array({json::object()})), false, Content(), false);
  add(Content(std::string("text header")), true, Content(json{{"k", "v"}}), false);
  return frames;
}

// Parses one input held in a block of exactly its size.
void ParseExact(const std::string& input) {
  std::unique_ptr<char[]> block(new char[input.size() == 0 ? 1 : input.size()]);
  std::copy(input.begin(), input.end(), block.get());
  std::string_view view(block.get(), input.size());
  auto framed = CreateMessage(view, 1u << 16);
  auto ncp = ncpv4::CreateMessage(view, 1u << 16);
  EXPECT_EQ(framed.has_value(), ncp.has_value());
  if (framed) {
    // Whatever was accepted must encode again, and read back the same.
    Message copy = *framed;
    copy.SetHeader(framed->Header()->content).SetBody(framed->Body()->content);
    std::string again = copy.Build();
    auto back = CreateMessage(again, 1u << 16);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->Header()->content == framed->Header()->content);
    EXPECT_TRUE(back->Body()->content == framed->Body()->content);
  }
  if (ncp && ncp->Header() != nullptr) {
    (void)ncp->Header()->Serialize();
    (void)ncp->Build();
  }
}

void RunRounds(std::uint32_t seed, int rounds) {
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  const auto corpus = Corpus();
  for (int i = 0; i < rounds; ++i) {
    std::string frame = corpus[rng() % corpus.size()];
    switch (rng() % 4) {
      case 0: {  // truncation: a proper prefix is never a message
        std::size_t cut = rng() % frame.size();
        std::string prefix = frame.substr(0, cut);
        std::unique_ptr<char[]> block(new char[cut == 0 ? 1 : cut]);
        std::copy(prefix.begin(), prefix.end(), block.get());
        EXPECT_FALSE(CreateMessage(std::string_view(block.get(), cut))) << "prefix " << cut;
        break;
      }
      case 1: {  // flipped bytes
        int flips = 1 + static_cast<int>(rng() % 4);
        for (int f = 0; f < flips; ++f) frame[rng() % frame.size()] ^= static_cast<char>(1 + rng() % 255);
        ParseExact(frame);
        break;
      }
      case 2: {  // a length field set to a random value
        std::size_t at = (rng() % 2 == 0) ? 4 : std::min(frame.size() - 4, 8 + (static_cast<std::size_t>(
                                                                                   static_cast<unsigned char>(frame[7]))));
        std::uint32_t len = rng();
        if (rng() % 2) len %= 512;
        for (int b = 0; b < 4 && at + b < frame.size(); ++b) frame[at + b] = static_cast<char>(len >> (24 - 8 * b));
        ParseExact(frame);
        break;
      }
      default: {  // random bytes, sometimes behind a valid head
        std::string noise(rng() % 64, '\0');
        for (auto& c : noise) c = static_cast<char>(rng());
        ParseExact(rng() % 2 ? noise : frame.substr(0, 8) + noise);
        break;
      }
    }
  }
}

TEST(VodorFuzzTest, ReplaysTheKeptCorpus) {
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(SUNDREL_SEGMENT_CORPUS)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    ParseExact(input);
    ++files;
  }
  // A missing or emptied folder must not pass as a replay.
  EXPECT_GT(files, 0u);
}

TEST(VodorFuzzTest, FixedSeed) { RunRounds(20240501u, 20000); }

TEST(VodorFuzzTest, RandomSeeds) {
  std::random_device rd;
  for (int i = 0; i < 3; ++i) RunRounds(rd(), 3000);
}

}  // namespace
}  // namespace orvane::vodor
