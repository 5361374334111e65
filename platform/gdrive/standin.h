#pragma once

// A stand-in for the Google Drive file API at www.googleapis.com, as far as
// a sync client's "drive" remote uses it: "/drive/v3/files" (list with the
// "q" search language, get, create, update with addParents/removeParents,
// trashing by update, delete), "/drive/v3/files/<id>?alt=media" downloads
// (with a byte range), uploads under "/upload/drive/v3/files" (multipart
// and resumable, create and update), "/drive/v3/about", and "files/root".
//
// Each account's items are ordinary files and folders below
// <root>/<account>/; trashed items wait in <root>/.trash/<account>/<id>.
// Every access starts from a folder handle of the account and opens one
// name at a time without following symbolic links; links found on disk are
// not listed. Ids, mime types and trash state live in memory; an item found
// on disk gets an id the first time it is seen. modifiedTime is the file's
// modification time, md5Checksum its content's.
//
// Errors have the provider's shape {"error": {"errors": [{"domain",
// "reason", "message"}], "code", "message"}}: 401 authError "Invalid
// Credentials" for a missing or unknown bearer token, 404 notFound "File
// not found: <id>.", 400 invalid for a bad query or name.
//
// Control (Control, platformd's "/gdrive/..."): GET /requests (the log:
// method, path, query, status; never a token), POST /faults [{"path",
// "method"?, "status", "reason", "times"?, "after"?}] (the next `times`
// matching requests after `after` normal ones get that error; a path
// matches itself and what lies below it), POST /reset (forgets faults, the
// log and unfinished uploads; keeps files).

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/msgraph/listener.h"
#include "vask/logger/logger.h"

namespace sundrel::platform::gdrive {

inline constexpr const char* kHost = "www.googleapis.com";
inline constexpr const char* kFolderMime = "application/vnd.google-apps.folder";

struct Options {
  // Each account's files below <root>/<account>/.
  std::string root;
  // The account (e-mail) an access token belongs to; "" when unknown,
  // expired or revoked.
  std::function<std::string(const std::string& access_token)> account_of;
  vask::logger::Logger logger;
  // What about reports as the account's storage limit.
  std::int64_t quota_bytes = std::int64_t{15} << 30;
};

class StandIn {
 public:
  explicit StandIn(Options options);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // host: "www.googleapis.com" (no port).
  msgraph::HttpAnswer Handle(const std::string& host, const msgraph::HttpRequest& req);

  std::pair<int, nlohmann::json> Control(const std::string& method, const std::string& path, const std::string& body);

  struct Node {
    std::string account;
    std::string parent;  // "" for an account's root
    std::string name;
    std::string mime;
    bool trashed = false;
    bool starred = false;
  };
  struct Upload {
    std::string account;
    std::string file_id;  // "" when the upload creates an item
    nlohmann::json metadata;
    std::string mime;
    std::optional<std::int64_t> total;
    std::string data;
  };
  struct Fault {
    std::string path;
    std::string method;
    int status = 0;
    std::string reason;
    int times = 1;
    int after = 0;
  };
  class Error;

 private:
  msgraph::HttpAnswer Serve(const std::string& account, const msgraph::HttpRequest& req,
                            const std::map<std::string, std::string>& query);
  msgraph::HttpAnswer ServeUpload(const std::string& account, const msgraph::HttpRequest& req,
                                  const std::map<std::string, std::string>& query);
  msgraph::HttpAnswer List(const std::string& account, const std::map<std::string, std::string>& query);
  msgraph::HttpAnswer Get(const std::string& account, const std::string& id, const msgraph::HttpRequest& req,
                          const std::map<std::string, std::string>& query);
  msgraph::HttpAnswer Create(const std::string& account, const nlohmann::json& meta, const std::string* data,
                             const std::string& mime);
  msgraph::HttpAnswer Update(const std::string& account, const std::string& id, const nlohmann::json& meta,
                             const std::map<std::string, std::string>& query, const std::string* data);
  msgraph::HttpAnswer Delete(const std::string& account, const std::string& id);
  msgraph::HttpAnswer About(const std::string& account);

  std::string RootId(const std::string& account);
  const Node& Find(const std::string& account, const std::string& id);
  // Handles opened one name at a time below the account's root (or its
  // trash) without following links: the folder that holds the item (the
  // item's name in it is its name, or its id when trashed), or the folder
  // the id names.
  int OpenParent(const std::string& account, const std::string& id);
  int OpenFolder(const std::string& account, const std::string& id);
  int OpenAccountRoot(const std::string& account);
  int OpenTrash(const std::string& account);
  // Lists a folder's entries from disk, giving new ones ids.
  std::vector<std::string> Children(const std::string& account, const std::string& folder_id);
  std::string IdFor(const std::string& account, const std::string& parent, const std::string& name, bool folder);
  nlohmann::json ItemJSON(const std::string& id);
  void Forget(const std::string& id);
  std::string NewId();

  Options options_;
  std::mutex mu_;
  std::map<std::string, Node> nodes_;                                   // by id
  std::map<std::pair<std::string, std::string>, std::string> by_name_;  // (parent id, name) -> id, not trashed
  std::map<std::string, std::string> roots_;                            // account -> root id
  std::map<std::string, Upload> uploads_;
  std::map<std::string, std::pair<std::string, std::string>> md5_cache_;  // id -> (stamp, md5)
  std::vector<Fault> faults_;
  nlohmann::json log_ = nlohmann::json::array();
  std::uint64_t counter_ = 0;
};

}  // namespace sundrel::platform::gdrive
