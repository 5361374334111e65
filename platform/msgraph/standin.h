#pragma once

// A stand-in for Microsoft Graph and the Microsoft identity platform, on
// three loopback listeners: identity (token and device-code endpoints),
// Graph ("/v1.0") and files (another origin, where download and upload URLs
// live), plain HTTP; Handle answers for a front that serves it over HTTPS
// under the providers' host names.
//
// Tokens are JWTs it signs (tid, appid or name, roles or scp, exp), valid
// only in their tenant. A missing, unknown or expired bearer is answered
// 401 "InvalidAuthenticationToken"; a call it does not know 501
// {"error":{"code":"notImplementedInStandIn"}}. A device-code sign-in whose
// scope holds "offline_access" also gets a refresh token, which the same
// public client (no secret) trades for a new token of the same user.
// Drives are "business" (the default), "personal" or "documentLibrary"; their
// files carry the hashes that type has (quickXorHash; SHA-1 on personal ones).
//
// Tests and the control API (routes under "/msgraph/", see Control) set
// tenants, applications, users and drives, approve device codes, add fault
// rules and read the request log. An application created through Graph is
// registered with its certificates (each key's customKeyIdentifier must be
// the SHA-1 of its DER bytes), within the tenant's key lifetime policy;
// deleting it removes its service principal and grants. The log never holds a token or secret:
// only whether Authorization was sent and its token's tid and appid.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/msgraph/listener.h"
#include "vask/logger/logger.h"

namespace sundrel::platform::msgraph {

struct Options {
  std::string address = "127.0.0.1";
  std::uint16_t identity_port = 0;  // 0: a free port
  std::uint16_t graph_port = 0;
  std::uint16_t files_port = 0;
  vask::logger::Logger logger;
  std::function<std::chrono::system_clock::time_point()> now;  // null: the system clock
};

// One answer a fault rule gives instead of the real one.
struct FaultRule {
  std::string method = "*";  // or "GET", ...
  // The request path (without the query), e.g. "/v1.0/users"; a "*" in it
  // matches any run of characters, "/" included ("/v1.0/users/u1/drive/items/*:/content"
  // is every small upload of u1), else the path must be equal.
  std::string path;
  int count = 1;             // how many answers it replaces
  int after = 0;             // matching requests answered normally before it applies
  // "status" (with `status`), "short_body", "stall", "drop"; "delay" answers
  // normally after `delay_ms`.
  std::string kind = "status";
  int status = 503;
  std::string retry_after;  // the Retry-After header, when not empty
  std::string body;         // the answer's body; empty: a Graph error body
  int delay_ms = 0;         // of a "delay" rule
};

struct LoggedRequest {
  std::string origin;  // "identity", "graph", "files"
  std::string method, path, query;
  bool authorization = false;
  std::string tid, appid;  // of the bearer token, when it was one of ours
  std::string prefer, range, if_match, content_range;
};

class StandIn {
 public:
  explicit StandIn(Options options = {});
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  void Start();
  void Stop();
  // Forgets every tenant, rule, device code and logged request.
  void Reset();

  std::string IdentityURL() const;  // "http://127.0.0.1:P"
  std::string GraphURL() const;     // "http://127.0.0.1:P/v1.0"
  std::string FilesURL() const;     // "http://127.0.0.1:P"
  std::uint16_t IdentityPort() const;
  std::uint16_t GraphPort() const;
  std::uint16_t FilesPort() const;

  // The scope the token endpoint accepts: "{graph origin}/.default offline_access".
  std::string DefaultScope() const;

  void AddTenant(const std::string& tenant_id, const std::string& display_name);
  // An application of the tenant; `secret` (kept as a hash) and/or a
  // certificate in PEM whose thumbprint names it in assertions.
  void AddApplication(const std::string& tenant_id, const std::string& app_id, const std::string& secret,
                      const std::string& certificate_pem = "");
  void AddUser(const std::string& tenant_id, const nlohmann::json& user);
  void RemoveUser(const std::string& tenant_id, const std::string& user_id);
  void SetPageSize(int size);
  void SetTokenLifetime(std::chrono::seconds lifetime);
  void AddFault(const FaultRule& rule);
  void ClearFaults();
  std::vector<LoggedRequest> Requests() const;
  void ClearRequests();
  // The token endpoint's requests in the log.
  int TokenRequests() const;
  // The most requests of an origin ("identity", "graph", "files") that were
  // being answered at one time since the start or the last ClearRequests.
  int MaxInFlight(const std::string& origin) const;

  // Device codes by their user code.
  void ApproveDeviceCode(const std::string& user_code, const std::string& tenant_id, const std::string& name);
  void DeclineDeviceCode(const std::string& user_code);
  void ExpireDeviceCode(const std::string& user_code);
  void SlowDownDeviceCode(const std::string& user_code);

  // A token of ours (for bearer tests): app-only when `name` is empty.
  std::string IssueToken(const std::string& tenant_id, const std::string& app_id, const std::string& name);

  // Answers one request as the listener of `origin` ("identity", "graph" or
  // "files") would: for a front that serves the stand-in under the provider's
  // host names. A Graph request whose Host is "graph.microsoft.com" gets
  // next and delta links on "https://graph.microsoft.com".
  HttpAnswer Handle(const std::string& origin, const HttpRequest& req);

  // The control API: `path` below "/msgraph" ("/tenants/T", "/faults", ...).
  // Returns the status and the JSON answer.
  std::pair<int, nlohmann::json> Control(const std::string& method, const std::string& path,
                                         const std::string& body);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace sundrel::platform::msgraph
