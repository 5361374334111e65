#include "orvane/internal/status/manager.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

namespace orvane::status {

namespace {

std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class ManagerImpl final : public Manager {
 public:
  ManagerImpl(vask::logger::Logger logger, std::string version) : logger_(std::move(logger)) {
    status_.is_configured = true;
    status_.version = std::move(version);
    status_.info["startedAt"] = NowMillis();
    status_.info["adoptedDevicesCount"] = 0;
    status_.controller_status = std::string(kControllerBusy);
  }

  void SetAdoptedDevicesCount(std::int64_t count) override {
    std::lock_guard lock(mu_);
    status_.info["adoptedDevicesCount"] = count;
  }

  void SetReady() override {
    {
      std::lock_guard lock(mu_);
      status_.info["ready"] = NowMillis();
      status_.controller_status = std::string(kControllerReady);
    }
    SendSDNotify(logger_, "READY=1");
    SendStatus();
  }

  void SetStopping() override {
    {
      std::lock_guard lock(mu_);
      status_.info.erase("ready");
    }
    SendSDNotify(logger_, "STOPPING=1");
    SendStatus();
  }

  void SetRestoreBusy() override {
    {
      std::lock_guard lock(mu_);
      status_.controller_status = std::string(kControllerBusy);
      status_.restore_percentage = 0;
    }
    SendStatus();
  }

  void SetRestorePercentage(std::int64_t percentage) override {
    {
      std::lock_guard lock(mu_);
      status_.restore_percentage = percentage;
    }
    SendStatus();
  }

  void SetRestoreReady() override {
    {
      std::lock_guard lock(mu_);
      status_.controller_status = std::string(kControllerReady);
      status_.restore_percentage.reset();
    }
    SendStatus();
  }

  status::Status Status() const override {
    std::lock_guard lock(mu_);
    return status_;
  }

 private:
  void SendStatus() {
    std::string text;
    {
      std::lock_guard lock(mu_);
      status_.info["timestamp"] = NowMillis();
      try {
        text = vask::meta::Marshal(status_);
      } catch (const std::exception& e) {
        logger_.Errorf("marshal status to json failed: {}", e.what());
        return;
      }
    }
    SendSDNotify(logger_, "STATUS=" + text);
  }

  vask::logger::Logger logger_;
  mutable std::mutex mu_;
  status::Status status_;
};

}  // namespace

void SendSDNotify(const vask::logger::Logger& logger, std::string_view state) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  std::string path = env == nullptr ? std::string() : std::string(env);
  if (path.empty()) {
    logger.Info("sd_notify not supported");
    return;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    logger.Errorf("send sd_notify failed: {}", "socket path too long");
    return;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (path.front() == '@') {
    addr.sun_path[0] = '\0';  // abstract: no terminating NUL in the length
  } else {
    len += 1;
  }
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    logger.Errorf("send sd_notify failed: {}", std::strerror(errno));
    return;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    logger.Errorf("send sd_notify failed: dial unixgram {}: {}", path, std::strerror(errno));
  } else if (::send(fd, state.data(), state.size(), MSG_NOSIGNAL) < 0) {
    logger.Errorf("send sd_notify failed: {}", std::strerror(errno));
  }
  ::close(fd);
}

std::unique_ptr<Manager> NewManager(core::Core& core) {
  nlohmann::json manifest = core.Config("manifest");
  std::string version;
  if (manifest.is_object()) {
    auto it = manifest.find("version");
    if (it != manifest.end() && it->is_string()) version = it->get<std::string>();
  }
  return std::make_unique<ManagerImpl>(core.Logger("status"), std::move(version));
}

}  // namespace orvane::status
