/*
 * Counts distinct web, identity and file-service clients and reuses the result for a short time.
 * GetActiveConnections holds the mutex across the age check, the recount and the store, so callers
 * see one consistent set of counts. Recount collects keys into a set per kind and takes its size;
 * each source has its own error handling, so one that fails does not stop the others.
 */
#include "internal/connection/manager.h"

#include <set>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

namespace sundrel::connection {

namespace {

// The web or the identity count: distinct "<user>_<forwarded for>" pairs.
int CountClients(const WebClients& web, bool identity, std::string* errors, std::set<std::string>* keys) {
  // Keys and messages go into the caller's objects, so what was gathered before an exception is
  // still usable there.
  for (const std::string& key : web.Clients()) {
    ClientInfo info;
    try {
      info = web.GetClientInfoFromKey(key);
    } catch (const std::exception& e) {
      if (!errors->empty()) *errors += "\n";
      *errors += fmt::format("bad ws key ({}): {}", key, e.what());
      continue;
    }
    if (IsIdentityPlatform(info.platform) == identity) keys->insert(info.user_id + "_" + info.forwarded_for);
  }
  return static_cast<int>(keys->size());
}

}  // namespace

std::string ToJSON(const ActiveConnections& c) {
  return nlohmann::json{{"web", c.web}, {"identity", c.identity}, {"fileServices", c.file_services}}.dump();
}

// Exact, case-sensitive match; any other platform, the empty one included, is counted as web.
bool IsIdentityPlatform(std::string_view p) {
  return p == "ncore-ios" || p == "ncore-macos" || p == "ncore-android" || p == "ncore-windows";
}

Manager::Manager(vask::logger::Logger logger, std::shared_ptr<WebClients> web, std::shared_ptr<SambaSessionService> smb,
                 std::shared_ptr<NFSConnectionService> nfs, ClockFn now)
    : logger_(std::move(logger)), web_(std::move(web)), smb_(std::move(smb)), nfs_(std::move(nfs)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

ActiveConnections Manager::GetActiveConnections() {
  std::lock_guard lock(mu_);
  const auto now = now_();
  // The comparison is strict: at exactly 5 s the cached counts still serve. An unset `last_`
  // forces the first count.
  if (!last_ || now - *last_ > kCountReuse) {
    cache_ = Recount();
    last_ = now;
  }
  return cache_;
}

ActiveConnections Manager::Recount() const {
  ActiveConnections c;
  for (bool identity : {false, true}) {
    std::string errors;
    std::set<std::string> keys;
    int n = 0;
    try {
      if (web_) n = CountClients(*web_, identity, &errors, &keys);
    } catch (const std::exception& e) {
      errors += e.what();
      n = static_cast<int>(keys.size());
    }
    if (!errors.empty()) {
      logger_.Errorf("get {} connection count failed: {}", identity ? "identity" : "web", errors);
    }
    logger_.Debugf("{} connection count: {}, keys: {}", identity ? "identity" : "web", n, keys);
    (identity ? c.identity : c.web) = n;
  }
  int smb = 0, nfs = 0;
  try {
    std::set<std::string> keys;
    if (smb_) {
      for (const auto& s : smb_->SambaSessionList().sessions) {
        if (s.user.empty()) continue;
        keys.insert(s.user + "_" + s.machine.substr(0, s.machine.find(' ')));
      }
    }
    smb = static_cast<int>(keys.size());
    logger_.Debugf("samba connection count: {}, keys: {}", smb, keys);
  } catch (const std::exception& e) {
    logger_.Errorf("get samba connection count failed: {}", e.what());
  }
  try {
    std::set<std::string> keys;
    if (nfs_) {
      for (auto& addr : nfs_->NFSConnections()) keys.insert(std::move(addr));
    }
    nfs = static_cast<int>(keys.size());
    logger_.Debugf("nfs connection count: {}, keys: {}", nfs, keys);
  } catch (const std::exception& e) {
    logger_.Errorf("get nfs connection count failed: {}", e.what());
  }
  // A failed source adds 0 here, and a client using both protocols counts twice.
  c.file_services = smb + nfs;
  return c;
}

}  // namespace sundrel::connection
