#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace sundrel::capability {

// The capability that lets writes exceed disk quotas.
inline constexpr int kCapSysResource = 24;

// What to do with each set: absent leaves the set alone, true raises, false lowers.
struct CapabilityConfig {
  std::optional<bool> ambient;
  std::optional<bool> effective;
};
using Option = std::function<void(CapabilityConfig&)>;

Option WithAmbient(bool enable);
Option WithEffective(bool enable);

// Raises or lowers "CAP_SYS_RESOURCE" in the effective and ambient sets of
// every thread of the process. Any other name fails with "cap not supported"
// before anything changes. When the ambient change fails after the effective
// one was applied, the previous state is restored before the error is thrown.
// Meant to run once, early at start-up.
void SetCapability(std::string_view name, const std::vector<Option>& options = {});

// For a child process between fork and exec: adds the capabilities to the
// inheritable set and raises them in the ambient set of the calling thread,
// so that the program run by exec holds them. Uses raw system calls only and
// is async-signal-safe. Returns 0 or the error number.
int RaiseAmbientInChild(const int* caps, std::size_t count) noexcept;

// Runs one system call on every thread of the process (the caller's first,
// then the others by a signal), for per-thread state such as capabilities.
// Returns 0 or the first error number; ETIMEDOUT when a thread did not answer
// within two seconds (for example one that blocks all signals).
int AllThreadsSyscall(long nr, long a1, long a2, long a3, long a4, long a5) noexcept;

}  // namespace sundrel::capability
