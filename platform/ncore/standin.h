#pragma once

// A stand-in for the console core service: its websocket "/ipc" speaking
// binme-framed ncp v4 (requests answered, events pushed by a test), the
// console status gRPC stream (through the contracts' stand-ins), and the
// HTTP endpoints of cloud messages, console list, cloud status, applications,
// application events and message-box publishing; and, as the console core
// does, the calls to the application's own framework routes (its status, a
// backup of its data into a folder and a restore from one). Start and Stop
// may be called repeatedly; a restart keeps the ports.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/contracts/server.h"
#include "vask/http/mux/mux.h"
#include "vask/http/server/server.h"
#include "vask/logger/logger.h"
#include "vask/websocket/server/server.h"

namespace sundrel::platform::ncore {

struct Options {
  std::string address = "127.0.0.1";
  // 0 picks a free port on the first Start.
  std::uint16_t port = 0;
  // Hosts the console status and system log gRPC services when set.
  bool grpc = true;
  std::string grpc_address = "127.0.0.1:0";
  // Where the application's framework routes are (its internal server,
  // under "/api"); the dev run's internal server by default.
  std::string application_url = "http://127.0.0.1:8800/api";
  // How long a backup or a restore of the application may take.
  std::chrono::milliseconds application_timeout{std::chrono::minutes(30)};
  vask::logger::Logger logger;
};

// One request as it arrived on "/ipc".
struct IpcRequest {
  std::string id;
  std::string action;
  nlohmann::json payload;  // JSON bodies as they are, texts as JSON strings
};

// How a request is answered: a result, or an error code with its text; with
// `drop` it is never answered.
struct IpcReply {
  std::int64_t error_code = 0;
  std::string error;
  nlohmann::json result;  // a string result goes out as a text segment
  bool drop = false;
};
using IpcHandler = std::function<IpcReply(const IpcRequest&)>;

// A shared token the stand-in made: 32 random bytes as 64 hexadecimal
// digits, with the settings it was asked for.
struct SharedTokenRecord {
  std::string token;
  std::optional<std::int64_t> ttl;
  std::optional<int> max_connections;
  std::chrono::system_clock::time_point created_at;
  bool revoked = false;
};

struct HttpCall {
  std::string method;
  std::string path;
  std::string raw_query;
  std::map<std::string, std::string> headers;  // canonical names, first value
  std::string body;
};

struct HttpReply {
  int status = 200;
  std::string body;
  // Held back this long before answering (for client time-outs).
  std::chrono::milliseconds delay{0};
};

// Keys of the HTTP endpoints, for SetHttpReply.
inline constexpr const char* kCloudDM = "cloudDM";
inline constexpr const char* kConsoleList = "consoleList";
inline constexpr const char* kCloudStatus = "cloudStatus";
inline constexpr const char* kApplications = "applications";
inline constexpr const char* kAppEvent = "appEvent";
inline constexpr const char* kMessageBox = "mbPub";
// The maker's trace and crash-report services ("PUT /traces" answers 202,
// "POST /v1/crash" 200), served on the same port for analytics tests.
inline constexpr const char* kTraces = "traces";
inline constexpr const char* kCrashReport = "crashReport";

// A system information record of a console that is set up, with one disk,
// one space and one interface.
nlohmann::json DefaultInfo();
// The network interfaces this process sees (those that are up), in the
// record's form: by name, one entry per address with "address", "netmask",
// "family" ("IPv4" or "IPv6"), "mac", "internal" (loopback), "cidr" and
// "scopeid".
nlohmann::json SystemInterfaces();
// What a fresh stand-in reports: DefaultInfo with the interfaces this
// process sees added to its network (and client network) beside the
// record's own console port, which keeps its fixed address.
nlohmann::json StartInfo();

// Another console of the user's cloud account: the console core answers
// every direct message to `device_id` with `result` (the peer's answer
// text) and lists the peer in every console list.
struct Peer {
  std::string device_id;
  std::string result;
  nlohmann::json console;  // its console list entry
};
// A peer "peer-1" with a drive application 3.2.0 the user administers
// ("drive.management": ["admin"]), answering with PeerSMBCredential().
Peer DefaultPeer();
// A shadow-user SMB credential answer: interfaces 127.0.0.3 "GbE",
// 169.254.169.254 "10 GbE" and 192.0.2.7 without a link (no speeds),
// port 445, account "peer-shadow", password "peer-secret".
std::string PeerSMBCredential();

// One call the stand-in made to the application, with its answer (`status`
// 0 and `error` set when none came).
struct ApplicationCall {
  std::string method;
  std::string path;  // below the application URL, e.g. "/backup/export"
  std::string body;
  int status = 0;
  std::string answer;
  std::string error;
};

class StandIn {
 public:
  explicit StandIn(Options options = {});
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // Throws vask::errors::Error when a listener cannot be bound.
  void Start();
  // Closes every websocket, stops the listeners.
  void Stop();
  // Only the websocket side goes down and comes back (the gRPC stream stays).
  void StopIpc();
  void StartIpc();

  std::uint16_t Port() const;
  // "127.0.0.1:<port>": the "host" of the client's configuration.
  std::string Host() const;
  // "" without gRPC.
  std::string GrpcAddress() const;
  // The gRPC hubs (console status stream, system log upload).
  contracts::StandIns& Grpc() { return grpc_state_; }

  // Back to a fresh console core: the start information, no users, no
  // handlers, no recorded requests, calls or devices, the built-in HTTP
  // answers, the gRPC hubs fresh. Connections stay open.
  void Reset();

  // --- IPC
  void SetInfo(nlohmann::json info);
  nlohmann::json Info() const;
  // The record "getUserById" answers for the id.
  void SetUser(const std::string& id, nlohmann::json user);
  // Replaces the built-in answer of an action.
  void SetHandler(const std::string& action, IpcHandler handler);
  void ClearHandler(const std::string& action);
  std::vector<IpcRequest> Requests() const;
  std::vector<IpcRequest> Requests(const std::string& action) const;
  bool WaitRequests(const std::string& action, std::size_t count, std::chrono::milliseconds timeout) const;
  // The device list kept from "updateApplicationDeviceList" and
  // "removeApplicationDevice", by application.
  std::map<std::string, nlohmann::json> Devices() const;
  // Sends an event to every connected client; returns how many got it.
  int PushEvent(const std::string& name, const nlohmann::json& body);
  // Sends raw bytes as one binary frame to every client.
  int PushRaw(const std::string& bytes);
  std::size_t Clients() const;
  bool WaitClients(std::size_t count, std::chrono::milliseconds timeout) const;

  // --- shared tokens
  // Every token made, in order, with its lifetime and whether it was revoked.
  std::vector<SharedTokenRecord> SharedTokens() const;
  // Every "revokeSharedToken" of a known or unknown token, in arrival order.
  std::vector<std::string> RevokedTokens() const;
  bool WaitRevoked(std::size_t count, std::chrono::milliseconds timeout) const;

  // --- HTTP
  // An explicit reply of kCloudDM or kConsoleList wins over the peer.
  void SetHttpReply(const std::string& key, HttpReply reply);
  void SetPeer(Peer peer);
  // The answer to the application event "cloud-backup-client-credential-
  // request" whose payload names the service (`{"service": ...}`); it wins
  // over a reply set for kAppEvent. A service without one gets the kAppEvent
  // answer.
  void SetClientCredential(const std::string& service, HttpReply reply);
  void ClearPeer();
  std::vector<HttpCall> HttpCalls() const;

  // --- the application's framework routes, called as the console core calls them
  void SetApplicationURL(std::string url);
  std::string ApplicationURL() const;
  // POST "/backup/export" {"dir", "withFullData"}: the application writes
  // its data into the folder.
  HttpReply BackupApplication(const std::string& dir, bool with_full_data);
  // POST "/backup/import" {"dir"}: the application reads such a folder back.
  HttpReply RestoreApplication(const std::string& dir);
  // GET "/status": the application's status record.
  HttpReply ApplicationStatus();
  // Every call made, in order (kept until Reset).
  std::vector<ApplicationCall> ApplicationCalls() const;

 private:
  // One request to the application; the answer whatever its status.
  // Throws vask::errors::Error when no answer came.
  HttpReply CallApplication(const std::string& method, const std::string& path, const std::string& body,
                            std::chrono::milliseconds timeout);
  void OnMessage(const std::string& key, std::string_view data);
  IpcReply Answer(const IpcRequest& request);
  void ServeHttp(const std::string& key, vask::http::server::ResponseWriter& w, vask::http::server::Request& r,
                 HttpReply fallback);

  Options options_;
  vask::logger::Logger logger_;
  vask::http::mux::Router router_;
  std::unique_ptr<vask::http::server::Server> http_;
  std::shared_ptr<vask::websocket::server::Server> ws_;
  std::uint16_t port_ = 0;

  contracts::StandIns grpc_state_;
  std::unique_ptr<contracts::Server> grpc_;
  std::string grpc_address_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  nlohmann::json info_;
  std::map<std::string, nlohmann::json> users_;
  std::map<std::string, IpcHandler> handlers_;
  std::vector<IpcRequest> requests_;
  std::map<std::string, nlohmann::json> devices_;
  std::vector<SharedTokenRecord> shared_tokens_;
  std::vector<std::string> revoked_tokens_;
  std::map<std::string, HttpReply> http_replies_;
  std::optional<Peer> peer_;
  std::vector<HttpCall> http_calls_;
  std::map<std::string, HttpReply> client_credentials_;
  std::string application_url_;
  std::vector<ApplicationCall> application_calls_;
};

inline constexpr const char* kClientCredentialEvent = "cloud-backup-client-credential-request";

}  // namespace sundrel::platform::ncore
