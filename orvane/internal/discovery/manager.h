#pragma once

// The application's discovery manager: the broadcast, multicast and unicast
// listeners, each listening on a task of its own and restarted after a pause
// when its Listen returns; a discovery request through the unicast listener
// every period; the last message of each device kept by its MAC text. Made
// only when "adoption"."enable" is set.
//
//   discovery::Manager m(core.Logger("discovery"));
//   m.RunDiscoverRoutine();   // throws when a listener cannot open its socket
//   auto seen = m.GetDiscoveryMessage();

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvane/pkg/discovery/listener.h"
#include "vask/logger/logger.h"

namespace orvane::internal::discovery {

struct Options {
  std::string group_ip = "233.89.188.1";
  int port = 10001;
  std::chrono::milliseconds request_period{10000};
  std::chrono::milliseconds restart_delay{5000};
};

class Manager : public orvane::discovery::Manager {
 public:
  explicit Manager(vask::logger::Logger logger, Options options = {});
  // Stops the tasks and closes the sockets.
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  std::map<std::string, orvane::discovery::DiscoveryMessage> GetDiscoveryMessage() const override;
  // Opens every listener's socket (a failure is thrown: the caller treats it
  // as fatal), then starts the listening tasks and the periodic request.
  // A second call does nothing.
  void RunDiscoverRoutine() override;
  void SendRequest() override;
  void Stop();

 private:
  void OnDiscover(orvane::discovery::Message message, const std::vector<std::string>& tags);

  vask::logger::Logger logger_;
  Options options_;
  mutable std::mutex mu_;  // guards messages_
  std::map<std::string, orvane::discovery::DiscoveryMessage> messages_;
  std::unique_ptr<orvane::discovery::BroadcastListener> broadcast_;
  std::unique_ptr<orvane::discovery::MulticastListener> multicast_;
  std::unique_ptr<orvane::discovery::UnicastListener> unicast_;
  std::mutex run_mu_;
  bool running_ = false;
  std::atomic<int> live_{0};  // listener tasks still running
  std::vector<std::jthread> tasks_;
};

}  // namespace orvane::internal::discovery
