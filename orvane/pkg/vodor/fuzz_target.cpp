// libFuzzer entry over the frame parser (built only with clang; see
// CMakeLists.txt). Every input must be parsed or refused without a crash, and
// a parsed message must encode and read back to the same content. Inputs
// worth keeping go to segment/testdata, which the randomised test replays.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvane/pkg/ncpv4/ncpv4.h"
#include "orvane/pkg/vodor/vodor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  constexpr std::size_t kLimit = 1u << 20;
  auto framed = orvane::vodor::CreateMessage(input, kLimit);
  auto ncp = orvane::ncpv4::CreateMessage(input, kLimit);
  if (framed.has_value() != ncp.has_value()) __builtin_trap();
  if (framed) {
    orvane::vodor::Message copy;
    copy.SetHeader(framed->Header()->content).SetBody(framed->Body()->content);
    auto back = orvane::vodor::CreateMessage(copy.Build(), kLimit);
    if (!back || !(back->Header()->content == framed->Header()->content) ||
        !(back->Body()->content == framed->Body()->content)) {
      __builtin_trap();
    }
  }
  if (ncp && ncp->Header() != nullptr) {
    (void)ncp->Header()->Serialize();
    (void)ncp->Build();
  }
  return 0;
}
