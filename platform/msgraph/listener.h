#pragma once

// A small HTTP/1.1 listener for the Graph stand-in. It owns its sockets so
// that the stand-in can misbehave on purpose: cut a body short, stall in the
// middle of one, or drop a connection without answering. With EnableTls it
// speaks HTTPS instead (the providers' front inside a sandbox).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sundrel::platform::msgraph {

struct HttpRequest {
  std::string method;
  std::string target;     // as received
  std::string path;       // percent-decoded, without the query
  std::string raw_query;  // after "?", as received
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct HttpAnswer {
  enum class Fault { kNone, kShortBody, kStall, kDrop };
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Fault fault = Fault::kNone;
};

using HttpHandler = std::function<HttpAnswer(const HttpRequest&)>;

class Listener {
 public:
  Listener(std::string address, std::uint16_t port, HttpHandler handler);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Serves HTTPS with this certificate chain and key (PEM files); call
  // before Start. Throws when the files do not load.
  void EnableTls(const std::string& cert_file, const std::string& key_file);
  // Binds (port 0: a free one) and serves on threads of its own.
  void Start();
  void Stop();
  std::uint16_t Port() const { return port_; }

 private:
  void AcceptLoop();
  void Serve(int fd);

  std::string address_;
  std::uint16_t port_;
  HttpHandler handler_;
  std::shared_ptr<void> tls_;  // the SSL_CTX, when EnableTls was called
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
};

}  // namespace sundrel::platform::msgraph
