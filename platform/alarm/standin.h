#pragma once

// A stand-in for the console's alarm manager: the alarm manifest, the
// default alarms and alarm events of an application, kept as they arrive.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vask/http/mux/mux.h"
#include "vask/http/server/server.h"
#include "vask/logger/logger.h"

namespace sundrel::platform::alarm {

struct Options {
  std::string address = "127.0.0.1";
  // The console's alarm manager listens on 11010; tests give 0.
  std::uint16_t port = 11010;
  vask::logger::Logger logger;
};

struct Call {
  std::string method;
  std::string path;
  std::string source;        // "X-Source"
  std::string content_type;  // "Content-Type"
  std::string body;
};

struct Reply {
  int status = 0;  // 0: the endpoint's success status
  std::string body;
};

// Keys of the endpoints, for SetReply.
inline constexpr const char* kManifest = "manifest";
inline constexpr const char* kAlarms = "alarms";
inline constexpr const char* kEvents = "events";

class StandIn {
 public:
  explicit StandIn(Options options = {});
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  void Start();
  void Stop();
  std::uint16_t Port() const;
  std::string Address() const;  // "127.0.0.1:<port>"

  // Forgets the replies set and everything received.
  void Reset();
  void SetReply(const std::string& key, Reply reply);
  std::vector<Call> Calls() const;
  // The last manifest, default alarms and events received, by application.
  std::map<std::string, std::string> Manifests() const;
  std::map<std::string, std::string> Alarms() const;
  std::vector<std::string> Events() const;

 private:
  void Serve(const std::string& key, int success, vask::http::server::ResponseWriter& w,
             vask::http::server::Request& r);

  Options options_;
  vask::http::mux::Router router_;
  std::unique_ptr<vask::http::server::Server> http_;
  std::uint16_t port_ = 0;

  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::vector<Call> calls_;
  std::map<std::string, std::string> manifests_;
  std::map<std::string, std::string> alarms_;
  std::vector<std::string> events_;
};

}  // namespace sundrel::platform::alarm
