#pragma once

// What the tests of the hosted services share: their fixture, one plain HTTP
// call to a loopback service and a websocket client of the console core's
// "/ipc". The Beast code behind both clients is built once, in
// hosted_testing.cpp.

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <boost/beast/http/verb.hpp>
#include <nlohmann/json.hpp>

#include "orvane/pkg/ncpv4/ncpv4.h"
#include "platform/testing/platformd_env.h"

namespace sundrel::platform::testing {

// One plain HTTP request to a loopback service ("host:port"): its status and body.
std::pair<int, std::string> HttpCall(const std::string& address, boost::beast::http::verb verb,
                                     const std::string& target, const std::string& body = "",
                                     const std::map<std::string, std::string>& headers = {});

// A websocket client of the console core's "/ipc", speaking framed ncp v4.
class Ipc {
 public:
  explicit Ipc(const std::string& address);
  ~Ipc();
  Ipc(const Ipc&) = delete;
  Ipc& operator=(const Ipc&) = delete;

  // Sends a request for `action`; returns its id.
  std::string Send(const std::string& action);
  // The next message; throws when it is not ncp v4.
  orvane::ncpv4::Message Read();

 private:
  struct Conn;
  std::unique_ptr<Conn> conn_;
};

class HostedTest : public PlatformdTest {
 protected:
  nlohmann::json Endpoints() { return control().Endpoints(); }
  std::string Service(const std::string& name, const std::string& key) {
    return Endpoints()["services"][name][key].get<std::string>();
  }
  // A pool's service folder below "/volume", made as the firmware would.
  std::string ServiceFolder() {
    std::string folder = "/volume/" + std::to_string(::getpid()) + "-" + std::to_string(++pools_) + "/.srv/.sundrel";
    std::filesystem::create_directories(folder);
    return folder;
  }
  int pools_ = 0;
};

}  // namespace sundrel::platform::testing
