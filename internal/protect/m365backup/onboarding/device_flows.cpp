#include "internal/protect/m365backup/onboarding/device_flows.h"

#include <openssl/rand.h>

#include <vector>

#include <fmt/format.h>

#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::onboarding {
namespace {

std::string NewFlowID() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace

DeviceCodeFlows::DeviceCodeFlows(Onboarding& onboarding) : onboarding_(onboarding) {}

DeviceCodeFlows::~DeviceCodeFlows() {
  std::map<std::string, std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  for (auto& [id, t] : threads) t.request_stop();
  threads.clear();  // joins
}

std::size_t DeviceCodeFlows::Running() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [id, f] : flows_) n += f->finished ? 0 : 1;
  return n;
}

StartedFlow DeviceCodeFlows::Start(const std::string& user_id, const std::string& client_id) {
  const std::string id = NewFlowID();
  auto flow = std::make_shared<Flow>();
  flow->user_id = user_id;
  flow->status.status = "pending";
  std::vector<std::jthread> done;
  std::unique_lock lock(mu_);
  if (stopping_) throw vask::errors::Unavailable("device code flows stopped");
  std::size_t running = 0;
  for (const auto& [fid, f] : flows_) running += f->finished ? 0 : 1;
  if (running >= kMaxRunning) {
    throw vask::errors::Conflict(std::string(kErrTooManyDeviceCodeFlows), std::string(kErrTooManyDeviceCodeFlows));
  }
  // Threads of finished flows are joined (at once) outside the lock.
  for (auto it = threads_.begin(); it != threads_.end();) {
    auto f = flows_.find(it->first);
    if (f == flows_.end() || f->second->finished) {
      done.push_back(std::move(it->second));
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  flows_[id] = flow;
  threads_[id] = std::jthread([this, id, flow, client_id](std::stop_token stop) {
    const vask::ctx::Context ctx = vask::ctx::Background().WithStopToken(stop);
    FlowStatus result;
    std::exception_ptr error;
    try {
      result.application = onboarding_.CreateApplicationWithDeviceCode(ctx, client_id, [&](const DeviceCode& code) {
        std::lock_guard l(mu_);
        flow->code = code;
        changed_.notify_all();
      });
      result.status = "succeeded";
    } catch (const std::exception& e) {
      result.status = "failed";
      result.error = e.what();
      error = std::current_exception();
    }
    std::lock_guard l(mu_);
    flow->status = std::move(result);
    flow->error = error;
    flow->finished = true;
    finished_order_.push_back(id);
    while (finished_order_.size() > kMaxFinished) {
      flows_.erase(finished_order_.front());
      finished_order_.pop_front();
    }
    changed_.notify_all();
  });
  changed_.wait(lock, [&] { return flow->code.has_value() || flow->finished; });
  if (!flow->code) {
    // No code was issued: the caller gets the failure, no flow stays.
    flows_.erase(id);
    std::erase(finished_order_, id);
    std::exception_ptr error = flow->error;
    lock.unlock();
    done.clear();
    if (error) std::rethrow_exception(error);
    throw vask::errors::Internal("device code flow ended without a code");
  }
  StartedFlow out{id, *flow->code};
  lock.unlock();
  done.clear();
  return out;
}

std::optional<FlowStatus> DeviceCodeFlows::Get(const std::string& user_id, const std::string& flow_id) const {
  std::lock_guard lock(mu_);
  auto it = flows_.find(flow_id);
  if (it == flows_.end() || it->second->user_id != user_id) return std::nullopt;
  return it->second->status;
}

}  // namespace sundrel::protect::m365backup::onboarding
