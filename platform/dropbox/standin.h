#pragma once

// A stand-in for the Dropbox file API as rclone's "dropbox" backend uses it:
// the RPC calls on "api.dropboxapi.com" (files/get_metadata, list_folder,
// list_folder/continue, create_folder_v2, delete_v2, move_v2, copy_v2,
// upload_session/finish_batch_v2, users/get_space_usage) and the content
// calls on "content.dropboxapi.com" (files/upload, upload_session/start,
// append_v2, finish, files/download), whose argument travels in the
// "Dropbox-API-Arg" header.
//
// Each account's files are ordinary files and folders below
// <root>/<account>/; an upload's "client_modified" is the file's
// modification time. Every path is walked from a handle on the account's
// folder, one name at a time with O_NOFOLLOW: "..", "." and empty names are
// refused as malformed, and a symbolic link on the way is never followed.
//
// Errors are worded as the provider words them: 401 with
// "invalid_access_token/" for a missing or unknown bearer, 409 with an
// "error_summary" ("path/not_found/", "path/conflict/folder/",
// "from_lookup/not_found/", ...) and a tagged "error", 400 in plain text for
// a call it does not know or an argument it cannot read.
//
// Control (Control, platformd's "/dropbox/..."): GET /requests (method, host,
// path, argPath and status of every call; never a token), GET /faults,
// POST /faults [{"path", "status", "times"?, "retryAfter"?, "after"?,
// "host"?}] (the next `times` calls of that path, after `after` normal ones,
// get that status; 429 as "too_many_requests/" with Retry-After), POST /reset
// (forgets faults, upload sessions, cursors and the log; keeps the files).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "platform/msgraph/listener.h"
#include "vask/logger/logger.h"

namespace sundrel::platform::dropbox {

inline constexpr const char* kApiHost = "api.dropboxapi.com";
inline constexpr const char* kContentHost = "content.dropboxapi.com";

struct Options {
  std::string root;  // each account's files below <root>/<account>/ as ordinary files and folders
  // The account (e-mail) an access token belongs to; "" when unknown, expired or revoked.
  std::function<std::string(const std::string& access_token)> account_of;
  vask::logger::Logger logger;
};

// The content hash of the data: SHA-256 over the SHA-256 digests of its
// 4 MiB blocks, in lower-case hex.
std::string ContentHash(const std::string& data);

class StandIn {
 public:
  explicit StandIn(Options options);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // host: "api.dropboxapi.com" or "content.dropboxapi.com" (no port).
  msgraph::HttpAnswer Handle(const std::string& host, const msgraph::HttpRequest& req);

  // `path` below "/dropbox" ("/requests", "/faults", "/reset").
  std::pair<int, nlohmann::json> Control(const std::string& method, const std::string& path, const std::string& body);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace sundrel::platform::dropbox
