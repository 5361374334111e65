/*
 * Collects the latest discovery message of each device from three listeners that share one
 * callback, OnDiscover. RunDiscoverRoutine opens the sockets, then starts one thread per listener
 * and one that sends requests. Stop ends them by stop token and by closing the sockets. The
 * message map has its own lock, so reading it does not wait for a start or stop in progress.
 */
#include "orvane/internal/discovery/manager.h"

#include <atomic>
#include <condition_variable>
#include <stop_token>

namespace orvane::internal::discovery {

namespace d = orvane::discovery;

namespace {

// Sleeps for `period` unless stopped first; false when stopped.
bool Pause(const std::stop_token& stop, std::chrono::milliseconds period) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is constantly false, so wait_for returns false on timeout and on stop alike; the
  // second test tells them apart.
  return !cv.wait_for(lock, stop, period, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

Manager::Manager(vask::logger::Logger logger, Options options)
    : logger_(std::move(logger)), options_(std::move(options)) {
  // The callback holds this, so the manager must stay at one address while its listeners exist.
  auto trigger = [this](d::Message m, std::vector<std::string> tags) { OnDiscover(std::move(m), tags); };
  broadcast_ = std::make_unique<d::BroadcastListener>(logger_, options_.port, trigger);
  multicast_ = std::make_unique<d::MulticastListener>(logger_, options_.group_ip, options_.port, trigger);
  unicast_ = std::make_unique<d::UnicastListener>(logger_, trigger, options_.group_ip, options_.port);
}

Manager::~Manager() { Stop(); }

void Manager::OnDiscover(d::Message message, const std::vector<std::string>& tags) {
  if (message.IsDiscoveryRequest()) return;  // our own request, looped back
  std::string mac;
  try {
    mac = d::MacText(message.Mac());
  } catch (const std::exception& e) {
    logger_.Debugf("discovery message without a MAC address ({}): {}", tags.empty() ? "" : tags[0], e.what());
    return;
  }
  std::lock_guard lock(mu_);
  // A later message replaces the earlier one under the same MAC, stamped with the local time of
  // receipt.
  messages_.insert_or_assign(mac, d::DiscoveryMessage(std::move(message), std::chrono::system_clock::now()));
}

std::map<std::string, d::DiscoveryMessage> Manager::GetDiscoveryMessage() const {
  std::lock_guard lock(mu_);
  return messages_;
}

void Manager::SendRequest() { unicast_->SendRequest(); }

void Manager::RunDiscoverRoutine() {
  std::lock_guard lock(run_mu_);
  if (running_) return;
  std::vector<d::Listener*> listeners = {broadcast_.get(), multicast_.get(), unicast_.get()};
  // Runs before running_ is set and before a thread starts, so a throw here leaves a later call
  // free to try again.
  for (auto* l : listeners) l->Reset();
  running_ = true;
  for (auto* l : listeners) {
    // Counted before the thread exists, so Stop cannot read zero while a listener is still
    // starting.
    ++live_;
    tasks_.emplace_back([this, l](std::stop_token stop) {
      // Lowers the count on every way out of the task.
      struct Done {
        std::atomic<int>& n;
        ~Done() { --n; }
      } done{live_};
      while (!stop.stop_requested()) {
        try {
          l->Listen();
        } catch (const std::exception& e) {
          logger_.Errorf("discovery listener ended: {}", e.what());
        }
        if (!Pause(stop, options_.restart_delay)) return;
      }
    });
  }
  // The first request goes out at once, the next after each period. This task is not in live_,
  // since the stop token alone ends its wait.
  tasks_.emplace_back([this](std::stop_token stop) {
    do {
      SendRequest();
    } while (Pause(stop, options_.request_period));
  });
}

void Manager::Stop() {
  std::lock_guard lock(run_mu_);
  if (!running_) return;
  // Asked first, so a Listen woken by the close leads out of the loop instead of into another
  // round.
  for (auto& t : tasks_) t.request_stop();
  // Closing wakes a Listen blocked in its read; it then ends quietly. A task
  // may reopen its socket right after a close, so close until all are gone.
  while (live_ > 0) {
    for (d::Closer* c : {&broadcast_->GetCloser(), &multicast_->GetCloser(), &unicast_->GetCloser()}) c->ForceClose();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  tasks_.clear();  // joins
  running_ = false;
}

}  // namespace orvane::internal::discovery
