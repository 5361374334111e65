// libFuzzer entry over the frame parser (built only with clang; see
// CMakeLists.txt). Every input must be parsed or refused without a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvane/pkg/ncpv4/ncpv4.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto m = orvane::ncpv4::CreateMessage(input, 1u << 20)) {
    if (m->Header() != nullptr) (void)m->Build();
  }
  return 0;
}
