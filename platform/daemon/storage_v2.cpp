/*
 * Mirrors the model's disks, LVM spaces and expansion units into the firmware service's streams,
 * and runs the tool verbs that change those spaces. A ticker thread calls Publish every 50 ms;
 * tool runs, expansion changes and resets call it directly as well. Publish rebuilds each list
 * from the model and feeds a stream when the serialized text differs from the last one fed, while
 * shapers trim replies to the request's mask. A tool run does its mounts first and saves the model
 * afterwards, so a failed mount leaves the stored spaces as they were.
 */
#include "platform/daemon/storage_v2.h"

#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <google/protobuf/util/field_mask_util.h>
#include <nlohmann/json.hpp>

#include "internal/contracts/bindings.h"
#include "pkg/osext/run.h"
#include "platform/daemon/disks.h"
#include "platform/daemon/hosted.h"
#include "platform/daemon/json_http.h"
#include "proto/norvi/firmware/accessory/v1/api.pb.h"
#include "proto/norvi/firmware/storage/v2/api.pb.h"
#include "vask/errors/error.h"

namespace sundrel::platform::daemon {

namespace fs = std::filesystem;
using nlohmann::json;
using vask::http::server::Request;
using vask::http::server::ResponseWriter;
namespace v2 = contracts::storage_v2;
namespace accessory_v1 = contracts::accessory_v1;

namespace {

constexpr const char* kLvmPointer = "/storage/lvm";
// The pause between two publishes of the ticker. It bounds how long a change made outside this
// service waits to be seen, and adds to the time Stop may block.
constexpr auto kTick = std::chrono::milliseconds(50);
// The size of a space's file system image in btrfs mode: the smallest that
// mkfs.btrfs takes with its default profiles.
constexpr std::uintmax_t kBtrfsImageBytes = 128ull << 20;

// Trims every element of a response's one repeated field ("slot" or
// "space") to the paths of `mask` below it; an empty mask keeps everything.
template <typename Response>
void ApplyMask(const google::protobuf::FieldMask& mask, Response& response) {
  if (mask.paths_size() == 0) return;
  // Relies on the response's first declared field being the repeated message; the reflection calls
  // below fail on a singular field.
  const google::protobuf::FieldDescriptor* list = Response::descriptor()->field(0);
  const std::string prefix = list->name() + ".";
  google::protobuf::FieldMask inner;
  for (const auto& path : mask.paths()) {
    // Naming the list itself keeps whole elements, even beside narrower paths: {"slot",
    // "slot.index"} trims nothing.
    if (path == list->name()) return;
    // The prefix is cut because TrimMessage works on one element: "slot.index" becomes "index".
    if (path.rfind(prefix, 0) == 0) inner.add_paths(path.substr(prefix.size()));
  }
  const google::protobuf::Reflection* reflection = response.GetReflection();
  // The mask named other fields only. TrimMessage treats an empty mask as "keep all", so the list
  // has to be cleared here instead.
  if (inner.paths_size() == 0) {
    reflection->ClearField(&response, list);
    return;
  }
  for (int i = 0; i < reflection->FieldSize(response, list); ++i) {
    google::protobuf::util::FieldMaskUtil::TrimMessage(inner, reflection->MutableRepeatedMessage(&response, list, i));
  }
}

// Trimming happens per reply because requests differ in their masks; what Publish feeds is the
// full list.
template <typename Request, typename Response>
void ShapeByMask(contracts::StreamHub<Request, Response>& hub) {
  hub.SetShaper([](const Request& request, Response& reply) { ApplyMask(request.mask(), reply); });
}

// Where the expansion units live in the model: {"support": bool, "units":
// {"<index>": {"present": bool, "state": "RUNNING" | ...}}}.
constexpr const char* kExpansionsPointer = "/storage/expansions";

// Accepts one to three digits, so stoul can neither overflow nor meet the sign or blanks it would
// otherwise take. "007" gives 7, and "0" passes here but is refused by PutExpansion.
std::uint32_t ExpansionIndex(const std::string& text) {
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) {
    throw vask::errors::Invalid("bad expansion index: " + text);
  }
  return static_cast<std::uint32_t>(std::stoul(text));
}

}  // namespace

struct StorageStateService::Impl {
  ServiceEnv env;
  Daemon& daemon;
  Disks disks;
  std::mutex tool_mu;  // one tool run at a time: read, change and save of the document
  // Held for a whole Publish, from reading the model to feeding, so that a slower caller cannot
  // feed an older state after a newer one. It also guards the last_* texts.
  std::mutex feed_mu;
  // Publish takes this while holding feed_mu, so nothing may take feed_mu while holding
  // firmware_mu.
  std::mutex firmware_mu;
  FirmwareService* firmware = nullptr;
  // The JSON text last fed to each stream, for comparison; cleared by Reset to force a new feed.
  std::string last_disks, last_cache_slots, last_spaces, last_peripheral;
  // Declared last, so it is destroyed first: the thread is joined while the locks and texts it
  // uses still exist.
  std::jthread ticker;

  Impl(const ServiceEnv& e, Daemon& d) : env(e), daemon(d), disks(e.model, e.clock) {}

  // The firmware service once it runs (it starts before this one; Find
  // waits while the daemon is still starting services).
  FirmwareService* Firmware() {
    std::lock_guard lock(firmware_mu);
    // A failed lookup is not remembered, so the next call tries again. The shapers are set once,
    // on the first success, and before the first feed, since Publish gets its hubs through here.
    if (firmware == nullptr) {
      firmware = dynamic_cast<FirmwareService*>(daemon.Find("firmware").get());
      if (firmware != nullptr) {
        ShapeByMask(firmware->state().disk_state);
        ShapeByMask(firmware->state().cache_slot_state);
        ShapeByMask(firmware->state().space_state);
        // ApplyMask handles a list at the top of a response; this one lies inside "peripheral", so
        // it needs its own trimming.
        firmware->state().peripheral_state.SetShaper(
            [](const accessory_v1::PeripheralStateRequest& request, accessory_v1::PeripheralStateResponse& reply) {
              // Each unit keeps the fields below "peripheral.expansions." the
              // mask names.
              if (request.mask().paths_size() == 0) return;
              const std::string prefix = "peripheral.expansions.";
              google::protobuf::FieldMask inner;
              for (const auto& path : request.mask().paths()) {
                if (path == "peripheral" || path == "peripheral.expansions") return;
                if (path.rfind(prefix, 0) == 0) inner.add_paths(path.substr(prefix.size()));
              }
              for (auto& unit : *reply.mutable_peripheral()->mutable_expansions()) {
                if (inner.paths_size() == 0) {
                  // The emptied unit stays in the list, so the client still sees how many units
                  // there are. ApplyMask, in the same case, drops the list.
                  unit.Clear();
                } else {
                  google::protobuf::util::FieldMaskUtil::TrimMessage(inner, &unit);
                }
              }
            });
      }
    }
    return firmware;
  }

  template <typename Response, typename Hub>
  void FeedIfChanged(Hub& hub, const json& list, const char* field, std::string& last) {
    std::string text = json{{field, list}}.dump();
    // The text alone is not enough: a hub that holds no state is fed even when nothing has
    // changed.
    if (text == last && hub.HasState()) return;
    hub.Feed(sundrel::contracts::FromJson<Response>(text, true));
    // Stored after Feed has returned. If the conversion or the feed throws, the old text stays and
    // the next Publish tries again.
    last = std::move(text);
  }

  // Sends the model's state to the streams where it changed.
  void Publish() {
    std::lock_guard lock(feed_mu);
    FirmwareService* fw = Firmware();
    if (fw == nullptr) return;
    auto bays = disks.List(false);
    auto caches = disks.List(true);
    control::LvmSpaceModel model(env.model.Get(kLvmPointer));
    // One time for all lists, so that slots and spaces show the same moment of a running sync or
    // scrub.
    auto now = env.clock.Now();
    // The feeds run in order and an exception ends the round: if the disk list cannot be
    // converted, the streams after it get nothing in this Publish.
    FeedIfChanged<v2::DiskStateResponse>(fw->state().disk_state, model.Slots(now, bays, caches, false), "slot",
                                         last_disks);
    FeedIfChanged<v2::CacheSlotStateResponse>(fw->state().cache_slot_state, model.Slots(now, bays, caches, true),
                                              "slot", last_cache_slots);
    FeedIfChanged<v2::SpaceStateResponse>(fw->state().space_state, model.Spaces(now, bays, caches), "space",
                                          last_spaces);
    PublishExpansions(*fw, model, now, bays);
  }

  // The expansion units of the model (kExpansionsPointer) with the disks of
  // their slots ("exp-<unit>-<bay>"), and whether the console supports them.
  void PublishExpansions(FirmwareService& fw, const control::LvmSpaceModel& model,
                         std::chrono::system_clock::time_point now, const std::map<std::string, control::Disk>& bays) {
    const json doc = env.model.Get(kExpansionsPointer);
    accessory_v1::PeripheralExpandabilityStatusResponse support;
    support.set_supports_storage_expansion(doc.is_object() && doc.value("support", false));
    // Answered before the check for units, so the support flag is reported even when no unit was
    // ever attached.
    fw.state().peripheral_expandability_status.SetReply(support);
    // No units means no feed. Detaching does not lead here, because a detached unit keeps its
    // entry with "present" false and is still sent.
    if (!doc.is_object() || !doc.contains("units") || !doc["units"].is_object() || doc["units"].empty()) return;
    json units = json::array();
    for (const auto& [index, unit] : doc["units"].items()) {
      // The closing dash keeps unit 1 from taking the disks of unit 12: "exp-12-3" does not start
      // with "exp-1-". The disk "exp-1-4" becomes bay "4" of unit 1.
      const std::string prefix = "exp-" + index + "-";
      std::map<std::string, control::Disk> unit_disks;
      for (const auto& [id, d] : bays) {
        if (id.rfind(prefix, 0) == 0) unit_disks.emplace(id.substr(prefix.size()), d);
      }
      json slots = json::array();
      std::size_t last = 0;
      // Compared as numbers, because the map orders its keys as text, with "10" before "2".
      for (const auto& [bay, d] : unit_disks) last = std::max<std::size_t>(last, std::stoul(bay));
      for (const auto& slot : model.Slots(now, unit_disks, {}, false)) {
        // Cuts the list after the highest bay in use. With disks in bays 1 and 3, slots up to
        // index 3 pass, an empty slot 2 among them, and higher ones are dropped.
        if (slot.value("index", std::size_t{0}) <= last) slots.push_back(slot);
      }
      const bool present = unit.value("present", true);
      json u = {{"index", std::stoul(index)}, {"isPresent", present}};
      // An absent unit is sent with its index and isPresent alone, so its stored state and disks
      // do not show.
      if (present) {
        u["info"] = {{"slots", slots}};
        u["status"] = {{"state", "STORAGE_EXPANSION_OPERATIONAL_STATE_" + unit.value("state", std::string("RUNNING"))}};
      }
      units.push_back(std::move(u));
    }
    const std::string text = json{{"peripheral", {{"expansions", units}}}}.dump();
    // The same rule as in FeedIfChanged, written out because the list is nested one level deeper.
    if (text == last_peripheral && fw.state().peripheral_state.HasState()) return;
    fw.state().peripheral_state.Feed(sundrel::contracts::FromJson<accessory_v1::PeripheralStateResponse>(text, true));
    last_peripheral = text;
  }

  // The folder of a space's mount point, or "" unless it is "/volume/<uuid>"
  // with a uuid of hex digits and dashes: the model may be changed by hand,
  // and nothing else is ever created or removed.
  std::string MountPath(const control::LvmMountAction& m) const {
    // The allowed characters include neither "." nor "/", so a uuid such as "../x" cannot lead out
    // of the volume folder. The mount point must then match the uuid exactly.
    bool uuid_ok = !m.uuid.empty() && m.uuid.find_first_not_of("0123456789abcdefABCDEF-") == std::string::npos;
    if (!uuid_ok || m.mount_point != "/volume/" + m.uuid) return "";
    return env.paths.FixedRoot() + m.mount_point;
  }
  // Does not check the uuid itself. Callers first make sure that MountPath gave a path.
  fs::path ImagePath(const control::LvmMountAction& m) const {
    return fs::path(env.paths.state_dir) / "lvm" / (m.uuid + ".img");
  }

  // Returns "" on success and otherwise the reason, which RunTool puts into the tool's error
  // output. In folder mode the created directory is the whole space.
  std::string Mount(const control::LvmMountAction& m, bool btrfs) {
    std::string path = MountPath(m);
    if (path.empty()) return "mount point " + m.mount_point + " is not /volume/<uuid>";
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return "create " + path + ": " + ec.message();
    if (!btrfs) return "";
    fs::path image = ImagePath(m);
    fs::create_directories(image.parent_path(), ec);
    {
      // Opening with "w" empties an image left under this uuid, and the resize then extends it
      // with zeros, so mkfs starts on a blank file.
      std::FILE* f = std::fopen(image.c_str(), "w");
      if (f == nullptr) return "create " + image.string() + ": " + std::strerror(errno);
      std::fclose(f);
    }
    fs::resize_file(image, kBtrfsImageBytes, ec);
    if (ec) return "size " + image.string() + ": " + ec.message();
    // The order is fixed: the image needs a file system before it can be mounted, and quotas are
    // enabled through the mounted path. The first failure ends the loop.
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"mkfs.btrfs", "-q", "-U", m.uuid, image.string()},
          std::vector<std::string>{"mount", "-o", "loop", image.string(), path},
          // Quotas on, as a console's pool has them: the configuration
          // daemon's btrfs mode sets drive limits on its qgroups.
          std::vector<std::string>{"btrfs", "quota", "enable", path}}) {
      // Error output is merged into r.out so that the returned text carries the command's own
      // message.
      osext::RunResult r = osext::Run(argv, {.stderr_mode = osext::StderrMode::kMerge});
      if (!r.Succeeded()) return r.Failure(argv) + ": " + r.out;
    }
    return "";
  }

  // The space's data goes with it. A file system mounted by an earlier
  // daemon (before a restart) is unmounted too.
  void Unmount(const control::LvmMountAction& m) {
    std::string path = MountPath(m);
    if (path.empty()) return;
    std::error_code ec;
    // The image file, not the current setting, tells that the space was mounted as btrfs. The
    // unmount precedes remove_all, which could not remove a folder that is still a mount point;
    // MNT_DETACH frees the path even while files are open.
    if (fs::exists(ImagePath(m), ec)) ::umount2(path.c_str(), MNT_DETACH);
    fs::remove_all(path, ec);
    fs::remove(ImagePath(m), ec);
  }

  // On a reset: the file systems (also those an earlier daemon mounted) are
  // unmounted and their images go; the folders below "/volume" stay, as
  // every file below the fixed paths. A stop leaves them mounted, so that a
  // restarted daemon resumes with its spaces.
  void UnmountAll() {
    std::error_code ec;
    // Goes by the image files rather than the model's spaces. If the folder does not exist, ec
    // takes the error and the loop has no entries.
    for (const auto& entry : fs::directory_iterator(fs::path(env.paths.state_dir) / "lvm", ec)) {
      if (entry.path().extension() != ".img") continue;
      std::string uuid = entry.path().stem().string();
      // A made-up action, so that the file name passes the same uuid check as a space from the
      // model.
      std::string path = MountPath({false, uuid, "/volume/" + uuid});
      if (!path.empty()) ::umount2(path.c_str(), MNT_DETACH);
    }
    fs::remove_all(fs::path(env.paths.state_dir) / "lvm", ec);
  }

  // A model that cannot be sent (changed by hand into something the schema
  // refuses) is logged once, not at every tick.
  void Tick(std::stop_token stop) {
    std::string last_error;
    while (!stop.stop_requested()) {
      try {
        Publish();
        // Forgotten after a good round, so the same error is logged again if it comes back later.
        last_error.clear();
      } catch (const std::exception& e) {
        if (e.what() != last_error) env.logger.Warnf("storage state err: {}", e.what());
        last_error = e.what();
      }
      std::this_thread::sleep_for(kTick);
    }
  }

  // Calls fn with the hub of that name. The hubs differ in type, so fn must be generic, and every
  // branch has to compile for it. The peripheral stream is not reachable by name here.
  template <typename Fn>
  void OnHub(const std::string& name, Fn fn) {
    FirmwareService* fw = Firmware();
    if (fw == nullptr) throw vask::errors::Unavailable("the firmware service is not running");
    if (name == "disk_state") return fn(fw->state().disk_state);
    if (name == "cache_slot_state") return fn(fw->state().cache_slot_state);
    if (name == "space_state") return fn(fw->state().space_state);
    throw vask::errors::NotFound(fmt::format("no storage v2 stream {:?}", name));
  }
};

StorageStateService::StorageStateService(const ServiceEnv& env, Daemon& daemon)
    : impl_(std::make_unique<Impl>(env, daemon)) {}

// Joins the ticker before impl_ is destroyed. Stop may already have run; its joinable check makes
// a second call do nothing.
StorageStateService::~StorageStateService() { Stop(); }

void StorageStateService::Start() {
  impl_->ticker = std::jthread([this](std::stop_token stop) { impl_->Tick(stop); });
}

void StorageStateService::Stop() {
  if (impl_->ticker.joinable()) {
    impl_->ticker.request_stop();
    impl_->ticker.join();
  }
}

// Each lock is released before the next step. Publish takes feed_mu itself, and a std::mutex must
// not be locked twice by one thread, so the second block has to end before that call.
void StorageStateService::Reset() {
  {
    std::lock_guard lock(impl_->tool_mu);
    impl_->UnmountAll();
  }
  {
    // Without clearing these, a model that yields the same text as before the reset would not be
    // sent again.
    std::lock_guard lock(impl_->feed_mu);
    impl_->last_disks.clear();
    impl_->last_cache_slots.clear();
    impl_->last_spaces.clear();
    impl_->last_peripheral.clear();
  }
  impl_->Publish();
}

control::LvmAnswer StorageStateService::RunTool(const std::vector<std::string>& argv, bool as_root) {
  control::LvmAnswer answer;
  {
    std::lock_guard lock(impl_->tool_mu);
    Model& model = impl_->env.model;
    control::LvmSpaceModel lvm(model.Get(kLvmPointer));
    // The mode is read before the tool runs, so a verb that changes the setting does not affect
    // its own mounts. Without a setting it is "folder".
    bool btrfs = lvm.Doc().contains("settings") && lvm.Doc()["settings"].value("fs", "folder") == "btrfs";
    answer = lvm.Run(argv, as_root, impl_->env.clock.Now(), impl_->disks.List(false), impl_->disks.List(true));
    for (const auto& m : answer.mounts) {
      if (!m.mount) {
        impl_->Unmount(m);
        continue;
      }
      if (std::string failed = impl_->Mount(m, btrfs); !failed.empty()) {
        impl_->env.logger.Warnf("mount space {} err: {}", m.uuid, failed);
        // Leaves before the model is saved, so the space is not recorded, and the caller sees a
        // failed tool with exit code 1.
        return control::LvmAnswer{1, "", argv[0] + ": mount " + m.mount_point + ": " + failed + "\n"};
      }
    }
    if (answer.changed) model.Set(kLvmPointer, lvm.Doc());
  }
  // Outside the block, so that another tool run need not wait for the feeds.
  impl_->Publish();
  return answer;
}

// The fallback covers a model without a usable document. An object is returned as it stands,
// possibly without "units", which PutExpansion therefore checks.
json StorageStateService::Expansions() const {
  json doc = impl_->env.model.Get(kExpansionsPointer);
  return doc.is_object() ? doc : json{{"support", false}, {"units", json::object()}};
}

void StorageStateService::SetExpansionSupport(bool supported) {
  json doc = Expansions();
  doc["support"] = supported;
  impl_->env.model.Set(kExpansionsPointer, doc);
  impl_->Publish();
}

void StorageStateService::PutExpansion(std::uint32_t index, bool present, const std::string& state) {
  // The endings that PublishExpansions appends to the enum prefix; anything else would give a name
  // made up by the caller.
  static const std::set<std::string> kStates = {"UNSPECIFIED", "BOOTING", "RUNNING", "UPGRADING", "SHUTDOWN", "ERROR"};
  if (index == 0) throw vask::errors::Invalid("expansion index must be 1 or more");
  if (kStates.count(state) == 0) throw vask::errors::Invalid("unknown expansion state: " + state);
  // The whole document at once: a pointer ending in a number would make
  // "units" an array.
  json doc = Expansions();
  if (!doc["units"].is_object()) doc["units"] = json::object();
  // Replaces the unit's whole entry. Detaching writes one too, with "present" false, instead of
  // erasing it.
  doc["units"][std::to_string(index)] = {{"present", present}, {"state", state}};
  impl_->env.model.Set(kExpansionsPointer, doc);
  impl_->Publish();
}

void StorageStateService::Stall(const std::string& stream, bool stalled) {
  impl_->OnHub(stream, [stalled](auto& hub) { hub.SetStalled(stalled); });
}

void StorageStateService::Unimplemented(const std::string& stream, bool after_headers) {
  impl_->OnHub(stream, [after_headers](auto& hub) {
    hub.SetOpenError(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method"), after_headers);
  });
}

void RegisterStorageState(Daemon& daemon) {
  // The daemon is captured by reference and must outlive the factory and the service, which looks
  // up "firmware" through it later.
  daemon.Register("storage_state",
                  [&daemon](const ServiceEnv& env) { return std::make_unique<StorageStateService>(env, daemon); });
}

void AddStorageStateRoutes(vask::http::mux::Router& r, Daemon& daemon, const vask::logger::Logger& log) {
  // Looked up at each request rather than once, so the routes can be added before the service
  // runs; until then they answer unavailable.
  auto service = [&daemon]() {
    auto* s = dynamic_cast<StorageStateService*>(daemon.Find("storage_state").get());
    if (s == nullptr) throw vask::errors::Unavailable("the storage state service is not running");
    return s;
  };
  r.Path("/lvm/run").Methods({"POST"}).Handler(Guard(log, [service](ResponseWriter& w, Request& req) {
    ToolRun run = ToolRunBody(req);
    control::LvmAnswer a = service()->RunTool(run.argv, run.as_root);
    // A failed tool run is still a 200: the failure is in exit_code and stderr, for the caller to
    // pass on.
    ReplyJSON(w, 200, {{"exit_code", a.exit_code}, {"stdout", a.out}, {"stderr", a.err}});
  }));
  // Expansion units: attached (or changed), detached, and whether the
  // console supports them at all.
  r.Path("/expansions").Methods({"GET"}).Handler(Guard(log, [service](ResponseWriter& w, Request&) {
    ReplyJSON(w, 200, service()->Expansions());
  }));
  r.Path("/expansions/support").Methods({"PUT"}).Handler(Guard(log, [service](ResponseWriter& w, Request& req) {
    json j = OptionalBodyObject(req);
    OnlyKeys(j, {"supported"});
    if (!j.contains("supported") || !j["supported"].is_boolean()) throw vask::errors::Invalid("supported must be true or false");
    service()->SetExpansionSupport(j["supported"].get<bool>());
    w.WriteHeader(204);
  }));
  r.Path("/expansions/{index}").Methods({"PUT"}).Handler(Guard(log, [service](ResponseWriter& w, Request& req) {
    json j = OptionalBodyObject(req);
    OnlyKeys(j, {"state"});
    if (j.contains("state") && !j["state"].is_string()) throw vask::errors::Invalid("state must be a text");
    service()->PutExpansion(ExpansionIndex(req.vars.at("index")), true, j.value("state", std::string("RUNNING")));
    w.WriteHeader(204);
  }));
  r.Path("/expansions/{index}").Methods({"DELETE"}).Handler(Guard(log, [service](ResponseWriter& w, Request& req) {
    // The state is a filler, since an absent unit is sent without a status. An index never
    // attached gets an absent entry as well.
    service()->PutExpansion(ExpansionIndex(req.vars.at("index")), false, "UNSPECIFIED");
    w.WriteHeader(204);
  }));
  r.Path("/streams/{name}/stall").Methods({"POST"}).Handler(Guard(log, [service](ResponseWriter& w, Request& req) {
    json j = OptionalBodyObject(req);
    OnlyKeys(j, {"stalled"});
    if (j.contains("stalled") && !j["stalled"].is_boolean()) throw vask::errors::Invalid("stalled must be true or false");
    // Without the key the stream is stalled; ending the stall takes an explicit false.
    service()->Stall(req.vars.at("name"), j.value("stalled", true));
    w.WriteHeader(204);
  }));
  r.Path("/streams/{name}/unimplemented").Methods({"POST"}).Handler(Guard(log, [service](ResponseWriter& w, Request& req) {
    json j = OptionalBodyObject(req);
    OnlyKeys(j, {"on"});
    std::string on = j.value("on", "open");
    if (on != "open" && on != "first_read") throw vask::errors::Invalid("on must be \"open\" or \"first_read\"");
    service()->Unimplemented(req.vars.at("name"), on == "first_read");
    w.WriteHeader(204);
  }));
}

}  // namespace sundrel::platform::daemon
