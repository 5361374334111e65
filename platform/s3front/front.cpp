/*
 * Runs a Node script as a child process and talks to it over HTTP. The constructor starts it and
 * waits for a line of JSON holding its URL, which later requests use; the destructor ends it. Log,
 * faults, keys and held requests go through Control, CreateBucket sends a signed S3 request, and
 * ReadBack runs a second script against the same endpoint.
 */
#include "platform/s3front/front.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <poll.h>

#include "orvane/internal/service/http/client/client.h"
#include "internal/ncs/sigv4.h"
#include "pkg/osext/run.h"
#include "vask/errors/error.h"

namespace sundrel::platform::s3front {

namespace errs = vask::errors;
namespace http = orvane::service::http::client;
using nlohmann::json;

Front::Front(Options options) : options_(std::move(options)) {
  std::filesystem::create_directories(options_.data_dir);
  const auto spawned = osext::Spawn({"node", options_.script_dir + "/s3front.mjs", "--js-dir", options_.js_dir, "--data",
                                     options_.data_dir, "--port", std::to_string(options_.port)},
                                    osext::StderrMode::kDiscard,
                                    osext::SpawnExtras{-1, {"NODE_NO_WARNINGS=1"}, true});
  if (spawned.start_error != 0) throw errs::Unavailable("s3 front: node does not start");
  pid_ = spawned.pid;
  std::string line;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls in 200 ms steps so that the 30-second limit is noticed even if the child prints nothing.
  // The line may arrive in pieces, which are gathered up to a newline; end of output stops the
  // wait early.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{spawned.out, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[512];
    const ssize_t n = read(spawned.out, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(spawned.out);
  // Invalid or empty output gives a value that isn't an object instead of an exception, so it
  // reaches the cleanup below.
  const json info = json::parse(line.substr(0, line.find('\n')), nullptr, false);
  if (!info.is_object() || !info.contains("url")) {
    // A constructor that throws doesn't get its destructor run, so the child is killed and reaped
    // here. The negative pid addresses a process group, which relies on the child leading its own.
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw errs::Unavailable("s3 front: no start line (is scripts/js installed?)");
  }
  url_ = info["url"].get<std::string>();
}

Front::~Front() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Allows 50 waits of 100 ms, about 5 seconds, for an exit after SIGTERM before the whole group
    // is killed. waitpid also reaps the child, so no zombie remains.
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      usleep(100000);
    }
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string Front::Control(const std::string& method, const std::string& path, const std::string& body) const {
  auto client = http::New({}, "s3front-test", "1");
  http::Request req{method, url_ + path, {{"Content-Type", "application/json"}}, body, std::chrono::seconds(10)};
  auto resp = client.Do({}, req);
  if (resp.status_code != 200) throw errs::Internal("s3 front control " + path + ": " + resp.body);
  return resp.body;
}

json Front::Log() const { return json::parse(Control("GET", "/_front/log", "")); }
void Front::Reset() const { Control("POST", "/_front/reset", ""); }
void Front::SetFaults(const json& rules) const { Control("PUT", "/_front/faults", rules.dump()); }
json Front::Held() const { return json::parse(Control("GET", "/_front/held", "")); }
int Front::Release(int count) const {
  // A negative count sends {} without a count, while 0 still sends {"count":0}.
  const json body = count < 0 ? json::object() : json{{"count", count}};
  return json::parse(Control("POST", "/_front/release", body.dump())).value("released", 0);
}
void Front::SetKeys(const json& keys) const { Control("PUT", "/_front/keys", keys.dump()); }

void Front::CreateBucket(const std::string& bucket, const std::string& region) const {
  std::string body;
  if (!region.empty()) {
    body = "<CreateBucketConfiguration><LocationConstraint>" + region + "</LocationConstraint></CreateBucketConfiguration>";
  }
  const std::string host = url_.substr(std::string("http://").size());
  ncs::Pairs headers{{"host", host}};
  const std::string path = "/" + bucket;
  // The signature covers the hash of the body, so the request below must send exactly this body.
  ncs::SignV4({kKeyId, kSecret, region.empty() ? "us-east-1" : region, "s3"}, "PUT", path, {}, headers,
              ncs::Sha256Hex(body), std::chrono::system_clock::now());
  http::Request req{"PUT", url_ + path, {}, body, std::chrono::seconds(10)};
  for (auto& [k, v] : headers) {
    if (k != "host") req.headers.emplace_back(k, v);
  }
  auto resp = http::New({}, "s3front-test", "1").Do({}, req);
  // A bucket that already exists counts as success, so the call can be repeated.
  if (resp.status_code != 200 && resp.body.find("BucketAlreadyOwnedByYou") == std::string::npos &&
      resp.body.find("BucketAlreadyExists") == std::string::npos) {
    throw errs::Internal("s3 front: create bucket " + bucket + ": " + resp.body);
  }
}

json Front::ReadBack(const std::string& bucket, const std::vector<std::string>& keys) const {
  std::vector<std::string> argv = {"node", options_.script_dir + "/s3read.mjs", "--js-dir", options_.js_dir,
                                   "--endpoint", url_, "--bucket", bucket, "--key-id", kKeyId, "--secret", kSecret};
  argv.insert(argv.end(), keys.begin(), keys.end());
  osext::RunOptions ro;
  ro.timeout = std::chrono::seconds(60);
  const auto res = osext::Run(argv, ro);
  if (!res.Succeeded()) throw errs::Internal("s3read: " + res.Failure(argv) + ": " + res.err);
  json out = json::array();
  std::size_t at = 0;
  while (at < res.out.size()) {
    const auto nl = res.out.find('\n', at);
    const auto line = res.out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    // Blank lines are skipped, and a last line without a newline is still parsed before the loop
    // ends.
    if (!line.empty()) out.push_back(json::parse(line));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

}  // namespace sundrel::platform::s3front
