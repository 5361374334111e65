/*
 * Announces mounts and unmounts to a hook server on this machine, records how each call went, and
 * serves the control routes that attach and pull USB disks and unmount pools. The routes share one
 * FirmwareHookCaller, which sends to the target set last and keeps the list of calls under its
 * mutex. Attached disks are kept in a document in the state directory, read and rewritten under a
 * file lock. That lock is never held while a hook is sent. Attaching writes the document before
 * its hook, and pulling removes the disk between its two hooks.
 */
#include "platform/daemon/firmware_hooks.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "orvane/internal/service/http/client/client.h"
#include "platform/control/extstorage.h"
#include "platform/control/file_lock.h"
#include "platform/daemon/json_http.h"
#include "vask/ctx/context.h"
#include "vask/errors/error.h"

namespace sundrel::platform::daemon {

namespace fs = std::filesystem;
using json = nlohmann::json;
using vask::http::server::Request;
using vask::http::server::ResponseWriter;

namespace {

constexpr const char* kUSBMediaType = "usb";

json CallsJSON(const std::vector<FirmwareHookCaller::Call>& calls) {
  json out = json::array();
  for (const auto& c : calls) out.push_back(ToJSON(c));
  return out;
}

}  // namespace

FirmwareHookCaller::FirmwareHookCaller(vask::logger::Logger log) : log_(std::move(log)) {}

// Takes effect with the next Post; one already under way has its own copy of the old target.
void FirmwareHookCaller::SetTarget(std::string url) {
  std::lock_guard lock(mu_);
  target_ = std::move(url);
}

// Sends one hook and waits for the answer. A failed send does not throw: it is written into the
// call, which is recorded and returned like any other, so callers go on to their next step.
FirmwareHookCaller::Call FirmwareHookCaller::Post(const std::string& hook, const std::vector<std::string>& volumes,
                                                  const std::string& media_type) {
  // Filled by position, so this depends on hook, volumes and media_type being the first members of
  // Call, in that order.
  Call call{hook, volumes, media_type};
  std::string target;
  {
    // Only the copy is made under the lock. Holding it during the request would block Calls, Clear
    // and SetTarget for as long as the server takes to answer.
    std::lock_guard lock(mu_);
    target = target_;
  }
  json body = {{"volumes", volumes}};
  // Left out when empty, as for the pool hooks, which pass "".
  if (!media_type.empty()) body["media_type"] = media_type;
  try {
    orvane::service::http::client::HttpClient client(log_, "firmware-hooks", "1");
    // The route that sent the hook waits too, so one request can take this long for each hook it
    // sends.
    client.SetTimeout(std::chrono::seconds(60));
    auto resp = client.Do(vask::ctx::Background(), {.method = "POST",
                                                    .url = target + "/firmware-hooks" + hook,
                                                    .headers = {{"Content-Type", "application/json"}},
                                                    .body = body.dump()});
    call.status = resp.status_code;
    call.body = resp.body;
  } catch (const std::exception& e) {
    call.error = e.what();
  }
  // Anything but 200 is logged, an answer with another status as well as a failed send. The call
  // is recorded either way.
  if (call.status != 200) log_.Warnf("firmware hook {} answered {} {}", hook, call.status, call.error);
  std::lock_guard lock(mu_);
  // Added once the outcome is known, so calls sent at the same time are listed in the order they
  // ended.
  calls_.push_back(call);
  return call;
}

std::vector<FirmwareHookCaller::Call> FirmwareHookCaller::Calls() const {
  std::lock_guard lock(mu_);
  // A copy, so the caller can go through it while new calls are added.
  return calls_;
}

void FirmwareHookCaller::Clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

json ToJSON(const FirmwareHookCaller::Call& call) {
  // Shows "media_type" as an empty string for the pool hooks, although the body sent for them has
  // no such member.
  return {{"hook", call.hook}, {"volumes", call.volumes}, {"media_type", call.media_type},
          {"status", call.status}, {"body", call.body},       {"error", call.error}};
}

// Accepts 1 to 64 ASCII letters, digits and dashes. With no slash or dot allowed, the name stays a
// single path component: "1A2B-3C4D" passes, "../x" and the empty string do not.
bool PlainVolumeName(const std::string& name) {
  return !name.empty() && name.size() <= 64 &&
         name.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-") ==
             std::string::npos;
}

void AddFirmwareHookRoutes(vask::http::mux::Router& r, const ServiceEnv& env,
                           std::shared_ptr<FirmwareHookCaller> caller) {
  const auto log = env.logger;
  // Copied here because the handlers below capture by value and run after this function has
  // returned.
  const std::string state_dir = env.store.dir();
  const std::string fixed_root = env.paths.FixedRoot();

  r.Path("/firmware-hooks/target").Methods({"PUT"}).Handler(Guard(log, [caller](ResponseWriter& w, Request& req) {
    json body = BodyObject(req);
    OnlyKeys(body, {"url"});
    if (!body.contains("url") || !body["url"].is_string()) throw vask::errors::Invalid("url must be a string");
    const std::string url = body["url"].get<std::string>();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (url.rfind("http://127.0.0.1:", 0) != 0) throw vask::errors::Invalid("the hook server is on 127.0.0.1");
    caller->SetTarget(url);
    ReplyJSON(w, 200, {{"url", url}});
  }));
  r.Path("/firmware-hooks/calls").Methods({"GET"}).Handler(Guard(log, [caller](ResponseWriter& w, Request&) {
    ReplyJSON(w, 200, {{"calls", CallsJSON(caller->Calls())}});
  }));
  r.Path("/firmware-hooks/calls").Methods({"DELETE"}).Handler(Guard(log, [caller](ResponseWriter& w, Request&) {
    caller->Clear();
    ReplyJSON(w, 200, json::object());
  }));

  // The stand-in external storage tool's own mounts and unmounts, announced
  // through the caller so that they are recorded like the others.
  r.Path("/firmware-hooks/post").Methods({"POST"}).Handler(Guard(log, [caller](ResponseWriter& w, Request& req) {
    json body = BodyObject(req);
    OnlyKeys(body, {"hook", "volumes", "media_type"});
    // Only the USB hooks can be sent by hand; the pool hooks go through the unmount route below.
    static const std::vector<std::string> hooks = {"/usbvolume/mount-bottom", "/usbvolume/umount-top",
                                                   "/usbvolume/umount-bottom"};
    // The type is tested before the value is read, since get<std::string>() throws on a member
    // that is not a string.
    if (!body.contains("hook") || !body["hook"].is_string() ||
        std::find(hooks.begin(), hooks.end(), body["hook"].get<std::string>()) == hooks.end()) {
      throw vask::errors::Invalid("hook must be one of the USB volume hooks");
    }
    if (!body.contains("volumes") || !body["volumes"].is_array()) throw vask::errors::Invalid("volumes must be a list");
    std::vector<std::string> volumes;
    for (const auto& v : body["volumes"]) {
      // One bad entry refuses the whole list, before any hook is sent.
      if (!v.is_string() || !v.get<std::string>().starts_with("/usbvolume/")) {
        throw vask::errors::Invalid("every volume must be below /usbvolume/");
      }
      volumes.push_back(v.get<std::string>());
    }
    const auto call = caller->Post(body["hook"].get<std::string>(), volumes, kUSBMediaType);
    ReplyJSON(w, 200, ToJSON(call));
  }));

  r.Path("/usb/attach").Methods({"POST"}).Handler(Guard(log, [=](ResponseWriter& w, Request& req) {
    json entry = BodyObject(req);
    OnlyKeys(entry, {"disk_info", "children"});
    if (!entry.contains("disk_info") || !entry["disk_info"].is_object() || !entry["disk_info"].contains("path") ||
        !entry["disk_info"]["path"].is_string()) {
      throw vask::errors::Invalid("disk_info.path must be a string");
    }
    // A disk without partitions is attached all the same; nothing is mounted and no hook is sent.
    if (!entry.contains("children")) entry["children"] = json::array();
    if (!entry["children"].is_array()) throw vask::errors::Invalid("children must be an array");
    const std::string path = entry["disk_info"]["path"].get<std::string>();
    std::vector<std::string> mounted;
    {
      // Held over the read, the check and the write, so two requests cannot both attach a disk at
      // the same path.
      control::FileLock lock((fs::path(state_dir) / control::kExtStorageLock).string());
      json doc = control::ReadExtStorage(state_dir);
      for (const auto& d : doc) {
        if (d.contains("disk_info") && d["disk_info"].value("path", "") == path) {
          throw vask::errors::Invalid("a disk is already attached at " + path);
        }
      }
      for (auto& child : entry["children"]) {
        if (!child.is_object()) throw vask::errors::Invalid("every child must be an object");
        const std::string uuid = child.value("uuid", "");
        // Overwrites whatever the request gave, so a mount point in the document never comes from
        // the client.
        child["mountpoint"] = "";
        // A partition with no file system or no uuid stays part of the attached disk, with an
        // empty mount point and no place in the hook's list.
        if (child.value("fstype", "").empty() || uuid.empty()) continue;
        if (!PlainVolumeName(uuid)) throw vask::errors::Invalid("uuid must be letters, digits and dashes: " + uuid);
        const std::string point = control::MountExtPartition(child);
        std::error_code ec;
        // A folder that already exists is no error, so a disk attached again finds the files it
        // had before.
        fs::create_directories(fixed_root + point, ec);
        if (ec) throw vask::errors::Internal("create " + point + ": " + ec.message());
        mounted.push_back(point);
      }
      // Reached only when every child was accepted; an error above leaves the document unchanged.
      // The loop changed the children in place, so the entry stored here carries those changes.
      doc.push_back(entry);
      control::WriteExtStorage(state_dir, doc);
    }
    std::vector<FirmwareHookCaller::Call> calls;
    // Sent after the lock is released, when the document already lists the disk, so a slow hook
    // server does not keep others from the file.
    if (!mounted.empty()) calls.push_back(caller->Post("/usbvolume/mount-bottom", mounted, kUSBMediaType));
    ReplyJSON(w, 200, {{"mounted", mounted}, {"calls", CallsJSON(calls)}});
  }));

  r.Path("/usb/pull").Methods({"POST"}).Handler(Guard(log, [=](ResponseWriter& w, Request& req) {
    json body = BodyObject(req);
    OnlyKeys(body, {"path"});
    if (!body.contains("path") || !body["path"].is_string()) throw vask::errors::Invalid("path must be a string");
    const std::string path = body["path"].get<std::string>();
    std::vector<std::string> mounted;
    {
      control::FileLock lock((fs::path(state_dir) / control::kExtStorageLock).string());
      const json doc = control::ReadExtStorage(state_dir);
      bool found = false;
      for (const auto& d : doc) {
        if (!d.contains("disk_info") || d["disk_info"].value("path", "") != path) continue;
        found = true;
        for (const auto& child : d.value("children", json::array())) {
          // Partitions that were never mounted have an empty mount point and need no unmount hook.
          if (!child.value("mountpoint", "").empty()) mounted.push_back(child.value("mountpoint", ""));
        }
      }
      // Thrown before the first hook, so an unknown path announces nothing.
      if (!found) throw vask::errors::NotFound("no disk attached at " + path);
    }
    // The stick's files stay in its folder, as they stay on a stick.
    std::vector<FirmwareHookCaller::Call> calls;
    // At this point the disk is still in the document; it goes only after this hook has been
    // answered or has failed.
    if (!mounted.empty()) calls.push_back(caller->Post("/usbvolume/umount-top", mounted, kUSBMediaType));
    {
      control::FileLock lock((fs::path(state_dir) / control::kExtStorageLock).string());
      // Read again, because the lock was free while the hook ran. Writing back the first copy
      // would lose a disk attached in the meantime.
      json doc = control::ReadExtStorage(state_dir);
      json kept = json::array();
      for (auto& d : doc) {
        if (!d.contains("disk_info") || d["disk_info"].value("path", "") != path) kept.push_back(std::move(d));
      }
      control::WriteExtStorage(state_dir, kept);
    }
    // Sent whatever the first hook answered, as a failure there is only recorded. The list of
    // mount points is the one collected before the disk was removed.
    if (!mounted.empty()) calls.push_back(caller->Post("/usbvolume/umount-bottom", mounted, kUSBMediaType));
    ReplyJSON(w, 200, {{"calls", CallsJSON(calls)}});
  }));

  r.Path("/pools/{id}/unmount").Methods({"POST"}).Handler(Guard(log, [=](ResponseWriter& w, Request& req) {
    const std::string id = req.vars.at("id");
    if (!PlainVolumeName(id)) throw vask::errors::Invalid("pool id must be letters, digits and dashes");
    const std::vector<std::string> volumes = {"/volume/" + id};
    std::vector<FirmwareHookCaller::Call> calls;
    // Only the two hooks are sent here, one after the other, and no stored state changes. For the
    // id "p1" both name the volume "/volume/p1".
    calls.push_back(caller->Post("/volume/umount-top", volumes, ""));
    calls.push_back(caller->Post("/volume/umount-bottom", volumes, ""));
    ReplyJSON(w, 200, {{"calls", CallsJSON(calls)}});
  }));
}

}  // namespace sundrel::platform::daemon
