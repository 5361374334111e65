/*
 * Imitates the B2 file storage API over HTTP, with buckets, file versions, keys and tokens held in
 * memory. Serve answers downloads by name itself, then looks for a matching fault, and hands the
 * rest to Api, which wants a token from b2_authorize_account for the other operations. A bucket
 * keeps its versions in the order they were made, hide markers included, and lookups by name and
 * listings rest on that order. Control lets a test reset, replace keys, set faults and read the
 * log or stored files. mu_ guards this state, and Serve holds it while Api runs.
 */
#include "platform/b2/standin.h"

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "vask/encoding/base64.h"

namespace sundrel::platform::b2 {

using nlohmann::json;
using vask::http::server::Request;
using vask::http::server::ResponseWriter;

namespace {

constexpr const char* kAccountId = "b2-account-1";

json Err(int status, const std::string& code, const std::string& message) {
  return {{"status", status}, {"code", code}, {"message", message}};
}

std::string Sha1Hex(std::string_view data) {
  std::array<unsigned char, SHA_DIGEST_LENGTH> out{};
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  std::string hex;
  // Two digits per byte keep leading zeros, so 0x0a gives "0a" and the result is always 40
  // lower-case digits, the form uploads are compared with as plain text.
  for (const auto c : out) hex += fmt::format("{:02x}", c);
  return hex;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape is decoded only when both digits are there: "a%20b" gives "a b", while a trailing
    // "%2" is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

StandIn::StandIn(Options options) : options_(std::move(options)) {
  port_ = options_.port;
  Reset();
}

StandIn::~StandIn() { Stop(); }

void StandIn::Start() {
  if (http_) return;
  vask::http::server::ServerOptions so;
  so.address = options_.address;
  so.port = port_;
  so.logger = options_.logger;
  // 256 MiB, since an upload arrives as one body that is held in memory.
  so.max_body_bytes = std::size_t{256} << 20;
  http_ = std::make_unique<vask::http::server::Server>(so, [this](ResponseWriter& w, Request& r) { Serve(w, r); });
  http_->Start();
  // Port 0 lets the system choose, and the number read back goes into the URLs handed to clients.
  // Stop leaves it in place, so a restart asks for the same port.
  port_ = http_->Port();
}

void StandIn::Stop() {
  if (!http_) return;
  try {
    // Stop also runs from the destructor, where an escaping exception would end the process.
    http_->Shutdown(std::chrono::seconds(2), std::chrono::seconds(1));
  } catch (const std::exception&) {
  }
  http_.reset();
}

std::string StandIn::URL() const { return fmt::format("http://{}:{}", options_.address, port_); }

void StandIn::Reset() {
  std::lock_guard lock(mu_);
  // next_ is not set back, so ids and tokens handed out before a reset aren't issued again. The
  // old tokens themselves stop working.
  keys_ = {{kKeyId, kAppKey}};
  tokens_.clear();
  buckets_.clear();
  faults_ = json::array();
  log_ = json::array();
}

StandIn::Bucket* StandIn::BucketById(const std::string& id) {
  // A linear search, as the map is keyed by name. Callers hold mu_, and the pointer is good only
  // while they do.
  for (auto& [name, b] : buckets_) {
    if (b.id == id) return &b;
  }
  return nullptr;
}

json StandIn::FileJSON(const Bucket& b, const Version& v) const {
  return {{"accountId", kAccountId},
          {"action", v.action},
          {"bucketId", b.id},
          {"contentLength", v.data.size()},
          {"contentSha1", v.action == "upload" ? v.sha1 : "none"},
          {"contentType", v.content_type},
          {"fileId", v.id},
          {"fileInfo", v.info},
          {"fileName", v.name},
          {"uploadTimestamp", v.timestamp}};
}

void StandIn::Serve(ResponseWriter& w, Request& r) {
  const auto reply = [&w](int status, const json& body) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    w.Write(body.dump());
  };
  std::string path = r.path;
  // Downloads by name.
  if (path.starts_with("/file/") && r.method == "GET") {
    // "/file/" is 6 characters: "/file/photos/a/b.txt" gives bucket "photos" and name "a/b.txt",
    // since only the first slash after it splits.
    const auto slash = path.find('/', 6);
    const std::string bucket = path.substr(6, slash - 6);
    const std::string name = slash == std::string::npos ? "" : path.substr(slash + 1);
    // Held until the data is written, because found points into the bucket's versions. This path
    // returns before the fault loop, so faults don't apply to it.
    std::lock_guard lock(mu_);
    log_.push_back({{"op", "download"}, {"bucket", bucket}, {"fileName", name}});
    auto it = buckets_.find(bucket);
    const Version* found = nullptr;
    if (it != buckets_.end()) {
      for (const auto& v : it->second.versions) {
        // The last version with the name decides: an upload followed by a hide marker ends as null
        // and gives 404, and a newer upload makes the file visible again.
        if (v.name == name) found = v.action == "upload" ? &v : nullptr;
      }
    }
    if (!found) return reply(404, Err(404, "not_found", "file not present: " + name));
    w.Header().Set("Content-Type", found->content_type);
    w.Header().Set("x-bz-file-name", name);
    w.Header().Set("x-bz-file-id", found->id);
    w.Header().Set("x-bz-content-sha1", found->sha1);
    w.Header().Set("X-Bz-Upload-Timestamp", std::to_string(found->timestamp));
    w.WriteHeader(200);
    w.Write(found->data);
    return;
  }
  std::string version;
  if (path.starts_with("/b2api/v1/")) version = "v1";
  if (path.starts_with("/b2api/v2/")) version = "v2";
  if (version.empty()) return reply(404, Err(404, "not_found", "unknown path"));
  // Both prefixes are 10 characters long. Upload URLs carry a bucket id behind the operation, so
  // "b2_upload_file/bkt000000007" is cut to "b2_upload_file" here and Api reads the id from the
  // full path.
  std::string op = path.substr(10);
  if (const auto slash = op.find('/'); slash != std::string::npos) op = op.substr(0, slash);
  std::lock_guard lock(mu_);
  for (auto& f : faults_) {
    // A fault without an op matches every operation, and the first match wins. With "times" 2 it
    // fires twice, counting down to 0, and is then passed over; without "times" it keeps firing.
    // No token is needed, as this runs before Api.
    if (f.value("op", "") != op && !(f.value("op", "").empty())) continue;
    if (f.contains("times")) {
      if (f["times"].get<int>() <= 0) continue;
      f["times"] = f["times"].get<int>() - 1;
    }
    const std::string code = f.value("code", "bad_request");
    const int status = code == "storage_cap_exceeded" || code == "transaction_cap_exceeded" ? 403 : 400;
    log_.push_back({{"op", op}, {"status", status}, {"fault", code}});
    return reply(status, Err(status, code, "set by the test: " + code));
  }
  auto [status, body] = Api(op, r, version);
  log_.push_back({{"op", op}, {"status", status}});
  if (status == 200 && body.is_object() && body.contains("$download")) {
    // b2_download_file_by_id: the body is the file.
    w.Header().Set("Content-Type", body.value("contentType", "application/octet-stream"));
    w.Header().Set("x-bz-file-name", body.value("fileName", ""));
    w.Header().Set("x-bz-file-id", body.value("fileId", ""));
    w.Header().Set("x-bz-content-sha1", body.value("contentSha1", ""));
    w.WriteHeader(200);
    // The content goes out as it is, since dumping it as JSON would throw on bytes that aren't
    // UTF-8.
    w.Write(body["$download"].get<std::string>());
    return;
  }
  reply(status, body);
}

std::pair<int, json> StandIn::Api(const std::string& op, const Request& r, const std::string& version) {
  const std::string auth = r.headers.Get("Authorization");
  if (op == "b2_authorize_account") {
    std::string key_id;
    std::string app_key;
    if (auth.starts_with("Basic ")) {
      if (const auto text = vask::encoding::Base64Decode(auth.substr(6))) {
        const auto colon = text->find(':');
        if (colon != std::string::npos) {
          key_id = text->substr(0, colon);
          app_key = text->substr(colon + 1);
        }
      }
    }
    auto it = keys_.find(key_id);
    if (it == keys_.end() || it->second != app_key) return {401, Err(401, "bad_auth_token", "invalid key id or application key")};
    const std::string token = fmt::format("b2-token-{}", next_++);
    tokens_[token] = key_id;
    json out = {{"accountId", kAccountId},
                {"authorizationToken", token},
                {"apiUrl", URL()},
                {"downloadUrl", URL()},
                {"recommendedPartSize", 100000000},
                {"absoluteMinimumPartSize", 5000000},
                {"allowed", {{"capabilities", {"listBuckets", "writeBuckets", "listFiles", "readFiles", "writeFiles", "deleteFiles"}},
                             {"bucketId", nullptr}, {"bucketName", nullptr}, {"namePrefix", nullptr}}}};
    if (version == "v1") out["minimumPartSize"] = 100000000;
    return {200, out};
  }
  if (tokens_.find(auth) == tokens_.end()) return {401, Err(401, "bad_auth_token", "invalid authorization token")};

  if (op == "b2_upload_file") {
    const std::string bucket_id = r.path.substr(r.path.rfind('/') + 1);
    Bucket* b = BucketById(bucket_id);
    if (!b) return {400, Err(400, "bad_request", "unknown bucket " + bucket_id)};
    const std::string name = PercentDecode(r.headers.Get("X-Bz-File-Name"));
    if (name.empty()) return {400, Err(400, "bad_request", "X-Bz-File-Name missing")};
    const std::string declared = r.headers.Get("X-Bz-Content-Sha1");
    const std::string actual = Sha1Hex(r.body);
    if (declared.empty()) return {400, Err(400, "bad_request", "X-Bz-Content-Sha1 missing")};
    // "do_not_verify" skips the comparison, but the stored hash is the computed one in either
    // case, so later answers report the real value.
    if (declared != "do_not_verify" && declared != actual) {
      return {400, Err(400, "bad_request", "Sha1 did not match data received")};
    }
    Version v{fmt::format("4_z{}_f{:012d}", b->id, next_++), name, "upload",
              r.headers.Get("Content-Type").empty() ? "application/octet-stream" : r.headers.Get("Content-Type"),
              actual, r.body, json::object(), NowMs()};
    for (const auto& [hname, values] : r.headers.All()) {
      // Header names are lowered so the prefix matches in any case: "X-Bz-Info-Author" is stored
      // as "author".
      std::string lower = hname;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (lower.starts_with("x-bz-info-") && !values.empty()) v.info[lower.substr(10)] = PercentDecode(values.front());
    }
    b->versions.push_back(v);
    return {200, FileJSON(*b, v)};
  }
  if (op == "b2_download_file_by_id") {
    const auto q = r.raw_query;
    const auto at = q.find("fileId=");
    // Without a following "&", find returns npos and the length becomes huge, which substr cuts to
    // the end of the string.
    const std::string id = at == std::string::npos ? "" : PercentDecode(q.substr(at + 7, q.find('&', at) - at - 7));
    for (auto& [name, b] : buckets_) {
      for (const auto& v : b.versions) {
        if (v.id == id && v.action == "upload") {
          json out = FileJSON(b, v);
          out["$download"] = v.data;
          return {200, out};
        }
      }
    }
    return {404, Err(404, "not_found", "file not present")};
  }

  // An upload's body is file data, so that operation is handled above. Parsing without exceptions
  // turns bad input into a discarded value, which fails the object check and gives 400.
  const json body = r.body.empty() ? json::object() : json::parse(r.body, nullptr, false);
  if (!body.is_object()) return {400, Err(400, "bad_request", "body is not a JSON object")};
  if (op == "b2_list_buckets") {
    json list = json::array();
    for (const auto& [name, b] : buckets_) {
      if (body.contains("bucketName") && body["bucketName"].is_string() && body["bucketName"] != name) continue;
      if (body.contains("bucketId") && body["bucketId"].is_string() && body["bucketId"] != b.id) continue;
      list.push_back({{"accountId", kAccountId}, {"bucketId", b.id}, {"bucketName", name}, {"bucketType", b.type},
                      {"bucketInfo", json::object()}, {"lifecycleRules", json::array()}, {"revision", 1}});
    }
    return {200, {{"buckets", list}}};
  }
  if (op == "b2_create_bucket") {
    const std::string name = body.value("bucketName", "");
    if (name.size() < 6 || name.size() > 50) return {400, Err(400, "bad_request", "bucketName must be 6 to 50 characters")};
    if (buckets_.count(name) != 0) return {400, Err(400, "duplicate_bucket_name", "Bucket name is already in use.")};
    Bucket b{fmt::format("bkt{:09d}", next_++), name, body.value("bucketType", "allPrivate"), {}};
    buckets_[name] = b;
    return {200, {{"accountId", kAccountId}, {"bucketId", b.id}, {"bucketName", name}, {"bucketType", b.type},
                  {"bucketInfo", json::object()}, {"lifecycleRules", json::array()}, {"revision", 1}}};
  }
  if (op == "b2_get_upload_url") {
    Bucket* b = BucketById(body.value("bucketId", ""));
    if (!b) return {400, Err(400, "bad_request", "unknown bucket")};
    // The id is put last in the path, where the upload branch looks for it. The caller's token is
    // handed back as the upload token, so it passes the same check.
    return {200, {{"bucketId", b->id}, {"uploadUrl", fmt::format("{}/b2api/{}/b2_upload_file/{}", URL(), version, b->id)},
                  {"authorizationToken", auth}}};
  }
  if (op == "b2_list_file_names" || op == "b2_list_file_versions") {
    Bucket* b = BucketById(body.value("bucketId", ""));
    if (!b) return {400, Err(400, "bad_request", "unknown bucket")};
    const bool versions = op == "b2_list_file_versions";
    const std::string prefix = body.value("prefix", "");
    const std::string delimiter = body.contains("delimiter") && body["delimiter"].is_string() ? body["delimiter"].get<std::string>() : "";
    const std::string start = body.contains("startFileName") && body["startFileName"].is_string() ? body["startFileName"].get<std::string>() : "";
    const int max = std::clamp(body.value("maxFileCount", 100), 1, 10000);
    // Newest first within a name, names ascending.
    std::vector<const Version*> all;
    for (auto it = b->versions.rbegin(); it != b->versions.rend(); ++it) all.push_back(&*it);
    // A stable sort keeps the newest-first order the reverse walk gave within each name; the check
    // for older versions below depends on it.
    std::stable_sort(all.begin(), all.end(), [](const Version* a, const Version* c) { return a->name < c->name; });
    json files = json::array();
    std::string last_folder;
    std::string seen_name;
    std::string next_name;
    for (const Version* v : all) {
      if (!v->name.starts_with(prefix) || v->name < start) continue;
      if (!versions) {
        if (v->name == seen_name) continue;  // an older version
        // Recorded before the action is checked, so a hide marker on top also suppresses the
        // uploads beneath it.
        seen_name = v->name;
        if (v->action != "upload") continue;
      }
      if (!delimiter.empty()) {
        // Searching behind the prefix makes folders relative to it: prefix "a/" and delimiter "/"
        // turn "a/b/c.txt" into "a/b/", listed once because sorted names keep a folder's files
        // together.
        const auto at = v->name.find(delimiter, prefix.size());
        if (at != std::string::npos) {
          const std::string folder = v->name.substr(0, at + delimiter.size());
          if (folder == last_folder) continue;
          last_folder = folder;
          if (static_cast<int>(files.size()) == max) {
            // The folder that didn't fit becomes the next start; its files sort after "a/b/", so
            // the next page begins with it.
            next_name = folder;
            break;
          }
          files.push_back({{"accountId", kAccountId}, {"action", "folder"}, {"bucketId", b->id}, {"contentLength", 0},
                           {"contentSha1", nullptr}, {"contentType", nullptr}, {"fileId", nullptr},
                           {"fileInfo", json::object()}, {"fileName", folder}, {"uploadTimestamp", 0}});
          continue;
        }
      }
      // The limit is tested only when another entry turns up, so a listing that ends exactly at
      // max reports no next name.
      if (static_cast<int>(files.size()) == max) {
        next_name = v->name;
        break;
      }
      files.push_back(FileJSON(*b, *v));
    }
    json out = {{"files", files}, {"nextFileName", next_name.empty() ? json(nullptr) : json(next_name)}};
    if (versions) out["nextFileId"] = nullptr;
    return {200, out};
  }
  if (op == "b2_hide_file") {
    Bucket* b = BucketById(body.value("bucketId", ""));
    if (!b) return {400, Err(400, "bad_request", "unknown bucket")};
    const std::string name = body.value("fileName", "");
    bool present = false;
    for (const auto& v : b->versions) present = present || (v.name == name && v.action == "upload");
    if (!present) return {400, Err(400, "no_such_file", "File not present: " + name)};
    Version v{fmt::format("4_z{}_h{:012d}", b->id, next_++), name, "hide", "application/x-bz-hide-marker", "", "",
              json::object(), NowMs()};
    // The marker is one more version; the earlier data stays, and deleting the marker exposes what
    // lies beneath it.
    b->versions.push_back(v);
    return {200, FileJSON(*b, v)};
  }
  if (op == "b2_delete_file_version" || op == "b2_get_file_info") {
    const std::string id = body.value("fileId", "");
    for (auto& [bname, b] : buckets_) {
      for (auto it = b.versions.begin(); it != b.versions.end(); ++it) {
        if (it->id != id) continue;
        if (op == "b2_get_file_info") return {200, FileJSON(b, *it)};
        if (body.value("fileName", "") != it->name) return {400, Err(400, "bad_request", "fileName does not match")};
        // Built before the erase, which destroys the version it reads from.
        json out = {{"fileId", it->id}, {"fileName", it->name}};
        b.versions.erase(it);
        return {200, out};
      }
    }
    return {400, Err(400, "file_not_present", "File not present: " + id)};
  }
  return {400, Err(400, "bad_request", "operation not served: " + op)};
}

std::pair<int, json> StandIn::Control(const std::string& method, const std::string& path, const std::string& text) {
  json body = text.empty() ? json(nullptr) : json::parse(text, nullptr, false);
  // An empty body is null and passes, which GET requests need; text that doesn't parse is refused
  // on every route.
  if (body.is_discarded()) return {400, {{"error", "body is not JSON"}}};
  if (path == "/reset" && method == "POST") {
    // Reset locks mu_ itself, so this route comes before the lock below.
    Reset();
    return {200, {{"ok", true}}};
  }
  std::lock_guard lock(mu_);
  if (path == "/log" && method == "GET") return {200, log_};
  if (path == "/keys" && method == "PUT" && body.is_object()) {
    // The given set replaces the old one, the default key included. Tokens already issued go on
    // working, since tokens_ is not touched.
    keys_.clear();
    for (const auto& [k, v] : body.items()) keys_[k] = v.is_string() ? v.get<std::string>() : "";
    return {200, {{"ok", true}}};
  }
  if (path == "/faults" && method == "PUT" && body.is_array()) {
    // Serve counts "times" down in this very list, so setting it again restores the counts.
    faults_ = body;
    return {200, {{"ok", true}}};
  }
  if (path.starts_with("/files/") && method == "GET") {
    auto it = buckets_.find(path.substr(7));
    if (it == buckets_.end()) return {404, {{"error", "no such bucket"}}};
    json out = json::array();
    for (const auto& v : it->second.versions) {
      json f = FileJSON(it->second, v);
      f["content"] = v.data;
      out.push_back(f);
    }
    return {200, out};
  }
  return {404, {{"error", "unknown control route"}}};
}

}  // namespace sundrel::platform::b2
