#pragma once

// The file-service watcher: follows the file-service daemon's two server
// streams (SMB access events and SMB session lists), reopening each after a
// pause whenever it ends or fails, and publishes what arrives to in-process
// subscribers. The NFS peers come from the system's socket table.
//
//   fileservice::Manager files(logger, vask::config::Section("fileservice", cfg));
//   files.SubscribeSambaEvent([&](const model::SambaEvent& e) { handler.SambaEventHandler(e); });
//   files.Connect();
//   ...
//   files.Disconnect();   // at shutdown
//
// Nothing here fails its caller: a daemon that is down is retried for as
// long as the watcher runs.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/connection/sources.h"
#include "internal/model/smb_session.h"
#include "vask/config/section.h"
#include "vask/logger/logger.h"
#include "vask/observer/subject/subject.h"
#include "vask/workers/task_group.h"

namespace grpc {
class Channel;
}

namespace sundrel::fileservice {

inline constexpr std::string_view kDefaultAddress = "127.0.0.1:11062";
inline constexpr std::chrono::seconds kDefaultRetryInterval{5};
// The NFS server's TCP port.
inline constexpr std::string_view kNFSPort = "2049";

// Published values: the records with the equality the subjects compare by.
struct SambaEventValue {
  model::SambaEvent event;
  bool operator==(const SambaEventValue& o) const;
};
struct SambaSessionListValue {
  model::SambaSessionList list;
  bool operator==(const SambaSessionListValue& o) const;
};

class Manager final : public connection::SambaSessionService, public connection::NFSConnectionService {
 public:
  // Reads "address" and "retryInterval" of the section.
  Manager(vask::logger::Logger logger, const vask::config::Section& section);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Creates the connection and starts both stream loops; a connection that
  // cannot be created is logged and nothing starts.
  void Connect();
  // Cancels the streams, closes the connection and waits for both loops.
  void Disconnect();

  // The handler receives every SMB event published (not a repeat of the
  // event published just before it).
  void SubscribeSambaEvent(std::function<void(const model::SambaEvent&)> handler);

  // The last session list received; empty before the first.
  model::SambaSessionList SambaSessionList() override;
  // The peer hosts of the TCP connections to the NFS port, one per
  // connection, from "ss"; empty when it cannot run.
  std::vector<std::string> NFSConnections() override;

  // Parts, for tests.
  static std::string NormalizeAddress(std::string_view address);
  static std::vector<std::string> ParseSSOutput(std::string_view out);
  void HandleEventResponse(const std::string& serialized_response);
  void HandleSessionResponse(const std::string& serialized_response);

 private:
  struct Streams;
  void Loop(bool events);
  void WatchEvents();
  void WatchSessions();
  void HandleSessions(std::uint64_t seq, const std::string& serialized_response);
  void PublishSessions(std::uint64_t seq, model::SambaSessionList list);
  // Runs fn on a task of its own; the destructor waits for these.
  void Spawn(std::function<void()> fn);
  // Waits for the retry interval; false once cancelled.
  bool Pause();

  vask::logger::Logger logger_;
  std::string addr_;
  std::chrono::nanoseconds retry_interval_;
  vask::observer::subject::Subject event_subject_{SambaEventValue{}};
  vask::observer::subject::Subject session_subject_{SambaSessionListValue{}};

  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  std::shared_ptr<grpc::Channel> conn_;
  std::unique_ptr<Streams> streams_;
  std::vector<std::thread> loops_;

  // Session lists are published in the order their responses came.
  std::mutex publish_mu_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t published_seq_ = 0;

  // Last: joined before the members its tasks use go.
  vask::workers::TaskGroup tasks_;
};

}  // namespace sundrel::fileservice
