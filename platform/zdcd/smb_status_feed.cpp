/*
 * Polls smbstatus on a worker thread and turns each JSON answer into calls on two callbacks. Run
 * starts the command, parses its output and passes it to Apply, which hands on the sessions first
 * and then compares the tree connections with those of the previous reading. That earlier set is
 * the state carried from one reading to the next. The callbacks run on the thread that calls
 * Apply, which after Start is the worker.
 */
#include "platform/zdcd/smb_status_feed.h"

#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "pkg/osext/run.h"
#include "vask/errors/error.h"

namespace sundrel::platform::zdcd {

namespace fsv1 = norvi::firmware::file_service::v1;
using json = nlohmann::json;

namespace {

std::string Text(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  // Ids may come as numbers or as strings; dump() turns 1234 into "1234", so both forms compare
  // equal.
  if (it->is_number()) return it->dump();
  return {};
}

// "AES-128-GMAC" when a cipher is in use, else the degree ("none", "partial").
std::string Protection(const json& session, const char* key) {
  if (!session.contains(key)) return {};
  const json& p = session[key];
  std::string cipher = Text(p, "cipher");
  return cipher.empty() ? Text(p, "degree") : cipher;
}

}  // namespace

SmbStatusFeed::SmbStatusFeed(std::string conf_path, SmbStatusSinks sinks, vask::logger::Logger log,
                             std::chrono::milliseconds interval)
    : conf_(std::move(conf_path)), sinks_(std::move(sinks)), log_(std::move(log)), interval_(interval) {}

SmbStatusFeed::~SmbStatusFeed() { Stop(); }

void SmbStatusFeed::Start() {
  if (worker_.joinable()) return;
  worker_ = std::jthread([this](std::stop_token st) { Run(st); });
}

// Sinks run on the worker, so a sink must not call Stop: the thread would join itself. Start works
// again afterwards, and seen_tcons_ survives the pause.
void SmbStatusFeed::Stop() {
  if (!worker_.joinable()) return;
  worker_.request_stop();
  worker_.join();
}

void SmbStatusFeed::Apply(const json& status) {
  if (!status.is_object()) throw vask::errors::Invalid("smbstatus answered no JSON object");
  const json sessions = status.value("sessions", json::object());
  const json tcons = status.value("tcons", json::object());
  std::map<std::string, std::string> user_of;  // session id -> user
  std::vector<fsv1::SambaSession> list;
  if (sessions.is_object()) {
    for (const auto& [id, s] : sessions.items()) {
      fsv1::SambaSession out;
      out.set_user(Text(s, "username"));
      out.set_group(Text(s, "groupname"));
      out.set_machine(Text(s, "remote_machine"));
      out.set_protocol_version(Text(s, "session_dialect"));
      out.set_encryption(Protection(s, "encryption"));
      out.set_signing(Protection(s, "signing"));
      user_of[Text(s, "session_id").empty() ? id : Text(s, "session_id")] = out.user();
      list.push_back(std::move(out));
    }
  }
  if (sinks_.sessions) sinks_.sessions(list);
  std::set<std::string> now;
  if (tcons.is_object()) {
    for (const auto& [key, t] : tcons.items()) {
      // "7/12/data" and "7/13/data" are two connections, so a key reused by another session or
      // share still counts as new.
      const std::string id = key + "/" + Text(t, "session_id") + "/" + Text(t, "service");
      now.insert(id);
      if (seen_tcons_.contains(id)) continue;
      fsv1::SambaEvent e;
      // The event carries the time of this reading, not the time the client connected.
      const auto since = std::chrono::system_clock::now().time_since_epoch();
      e.mutable_timestamp()->set_seconds(std::chrono::duration_cast<std::chrono::seconds>(since).count());
      e.set_user(user_of[Text(t, "session_id")]);
      e.set_ip(Text(t, "machine"));
      e.set_hostname(Text(t, "machine"));
      e.set_path(Text(t, "service"));
      e.set_operation(fsv1::VFS_OPERATION_CONNECT);
      e.set_succeeded(true);
      if (sinks_.connect) sinks_.connect(e);
    }
  }
  // Replaced, not merged: a connection that vanished is reported again if it returns. If a sink
  // throws, the old set stays and the next reading repeats its events.
  seen_tcons_ = std::move(now);
}

void SmbStatusFeed::Run(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    osext::RunOptions opts;
    opts.timeout = std::chrono::seconds(10);
    opts.stop = stop;
    osext::RunResult r = osext::Run({"smbstatus", "-s", conf_, "--json"}, opts);
    if (r.start_error == 0 && r.exit_code == 0) {
      try {
        Apply(json::parse(r.out));
      } catch (const std::exception& e) {
        log_.Warnf("smbstatus output not read: {}", e.what());
      }
    }
    // Nothing notifies cv and the predicate stays false, so the wait ends after interval_ or at
    // once on a stop request.
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, interval_, [] { return false; });
  }
}

}  // namespace sundrel::platform::zdcd
