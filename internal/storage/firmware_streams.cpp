#include "internal/storage/firmware_streams.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/storage/firmware_stream_loop.h"
#include "vask/ctx/sleep.h"
#include "vask/errors/error.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::storage {

namespace errors = vask::errors;
using std::chrono::nanoseconds;

namespace {

class SystemClock final : public StreamClock {
 public:
  std::int64_t NowNanos() const override {
    return std::chrono::duration_cast<nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  bool Sleep(const std::stop_token& stop, nanoseconds d) override {
    return !vask::ctx::SleepOrStop(stop, std::chrono::ceil<std::chrono::milliseconds>(d));
  }
};

std::optional<vask::config::Section> GrpcPart(const vask::config::Section& storage) {
  const nlohmann::json& raw = storage.Raw();
  if (!raw.is_object()) return std::nullopt;
  auto it = raw.find("grpc");
  if (it == raw.end() || !it->is_object()) return std::nullopt;
  return vask::config::Section(storage.Name() + ".grpc", *it);
}

template <typename T, typename Read>
T GrpcSetting(const std::optional<vask::config::Section>& storage, std::string_view key, T fallback, Read read) {
  if (!storage) return fallback;
  try {
    if (auto part = GrpcPart(*storage); part && part->Has(key)) return read(*part, key, fallback);
    return read(*storage, fmt::format("grpc.{}", key), fallback);
  } catch (const std::exception&) {
    return fallback;
  }
}

}  // namespace

nanoseconds PositiveOr(nanoseconds d, nanoseconds fallback) { return d > nanoseconds::zero() ? d : fallback; }

std::shared_ptr<StreamClock> SystemStreamClock() {
  static const std::shared_ptr<StreamClock> clock = std::make_shared<SystemClock>();
  return clock;
}

std::string GrpcSettingText(const std::optional<vask::config::Section>& storage, std::string_view key) {
  return GrpcSetting<std::string>(storage, key, {}, [](const vask::config::Section& s, std::string_view k,
                                                      std::string fallback) { return s.Text(k, fallback); });
}

nanoseconds GrpcSettingDuration(const std::optional<vask::config::Section>& storage, std::string_view key) {
  return GrpcSetting<nanoseconds>(storage, key, nanoseconds::zero(),
                                  [](const vask::config::Section& s, std::string_view k, nanoseconds fallback) {
                                    return s.Duration(k, fallback);
                                  });
}

void StartStalenessMonitor(StalenessMonitorArgs a) {
  a.check_interval = PositiveOr(a.check_interval, kDefaultStalenessCheckInterval);
  a.threshold = PositiveOr(a.threshold, kDefaultStalenessThreshold);
  if (!a.clock) a.clock = SystemStreamClock();
  GroupSpawn spawn = a.spawn;
  spawn([a = std::move(a)] {
    while (a.clock->Sleep(a.ctx.StopToken(), a.check_interval)) {
      const nanoseconds elapsed(a.clock->NowNanos() - a.last_recv->load());
      if (elapsed > a.threshold) {
        a.logger.Warnf("grpc-stream: {} no data received for {}, stream may be stalled", a.stream_name,
                       vask::timeutil::FormatDuration(std::chrono::floor<std::chrono::seconds>(elapsed)));
      }
    }
  });
}

errors::Error StreamStatusError(const grpc::Status& status) {
  std::string name;
  errors::Kind kind = errors::Kind::kUnavailable;
  switch (status.error_code()) {
    case grpc::StatusCode::CANCELLED:
      name = "Canceled";
      kind = errors::Kind::kCanceled;
      break;
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      name = "DeadlineExceeded";
      kind = errors::Kind::kTimeout;
      break;
    case grpc::StatusCode::UNIMPLEMENTED:
      name = std::string(kStreamCodeUnimplemented);
      kind = errors::Kind::kUnsupported;
      break;
    case grpc::StatusCode::UNAVAILABLE: name = "Unavailable"; break;
    case grpc::StatusCode::INTERNAL: name = "Internal"; break;
    case grpc::StatusCode::UNKNOWN: name = "Unknown"; break;
    default: name = fmt::format("Code({})", static_cast<int>(status.error_code())); break;
  }
  return errors::Error(kind, fmt::format("rpc error: code = {} desc = {}", name, status.error_message()), name);
}

}  // namespace sundrel::storage
