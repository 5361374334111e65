/*
 * Keeps disk records in the model and answers smartctl command lines from them. Disks holds no
 * copy of a record: calls read the model, decode what they find and write changes straight back.
 * Smartctl parses the argument vector, finds the disk by device name, works out the state of its
 * test from the stored start time and the clock, and only then reports, starts or aborts. Put,
 * Remove and Smartctl hold mu_ while they work on the model. Get and List take no lock, which is
 * what lets Put call List. AddDiskRoutes puts one shared Disks behind the HTTP routes.
 */
#include "platform/daemon/disks.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/daemon/json_http.h"
#include "vask/errors/error.h"

namespace sundrel::platform::daemon {

namespace {

using nlohmann::json;
using vask::http::server::Request;
using vask::http::server::ResponseWriter;
namespace chr = std::chrono;

// One JSON pointer token ("~" and "/" escaped).
std::string Token(const std::string& text) {
  // Works in one pass, so the "~" of an escape just written is not escaped again: "a~/b" becomes
  // "a~0~1b".
  std::string out;
  for (char c : text) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Family(bool cache_slots) { return cache_slots ? "/storage/cache_slots" : "/storage/disks"; }
std::string SlotPointer(const control::SlotRef& slot) { return Family(slot.cache_slot) + "/" + Token(slot.id); }
constexpr const char* kSelfTests = "/storage/self_tests";
std::string TestPointer(const std::string& serial) { return std::string(kSelfTests) + "/" + Token(serial); }

// Sets a value below a family object, making the object first: on a
// missing parent a numeric token ("3", a serial of digits) would make a list.
void SetIn(Model& model, const std::string& family, const std::string& key, const json& value) {
  if (!model.Get(family).is_object()) model.Set(family, json::object());
  model.Set(family + "/" + Token(key), value);
}

// A stored record that does not decode is reported as an internal error with its place in the
// model, so the caller does not take it for a mistake in the request.
control::Disk Decode(const json& j, const std::string& where) {
  try {
    return control::DiskFromJSON(j);
  } catch (const vask::errors::Error& e) {
    throw vask::errors::Internal("the model at " + where + " is not a disk: " + e.what());
  }
}

// Times go into the model as whole milliseconds since the epoch, which JSON can hold and StatusAt
// can subtract.
long long Millis(chr::system_clock::time_point t) {
  return chr::duration_cast<chr::milliseconds>(t.time_since_epoch()).count();
}

// The self-test execution status byte of ATA: the outcome in the high
// nibble, the tenths still to run in the low one (15 in the high nibble while
// a test runs).
struct SelfTestStatus {
  // The whole status byte, both nibbles together.
  int value = 0;
  std::string text;
  bool passed = false;
  // Set only while a test runs; Report leaves the member out otherwise.
  std::optional<int> remaining_percent;
};

// The low nibble is 0 in each of these values, as nothing is left to run. An outcome that matches
// none of the three names counts as success.
SelfTestStatus Finished(std::string_view outcome) {
  if (outcome == control::kOutcomeReadFailure) return {0x70, "completed: read failure", false, std::nullopt};
  if (outcome == control::kOutcomeInterrupted) return {0x20, "interrupted (host reset)", false, std::nullopt};
  if (outcome == control::kOutcomeAborted) return {0x10, "aborted by host", false, std::nullopt};
  return {0x00, "completed without error", true, std::nullopt};
}

// The status of the disk's latest test at `now`. A test keeps the duration
// it started with; its outcome is the disk's setting when it ends.
SelfTestStatus StatusAt(const json& test, const control::Disk& disk, long long now_ms) {
  // A disk that has no test record reads as if its last test had passed, with value 0.
  if (!test.is_object()) return Finished(control::kOutcomeCompleted);
  // Checked before the time, so an aborted test stays aborted after its duration has passed,
  // whatever outcome the disk is set to.
  if (test.contains("aborted_ms")) return Finished(control::kOutcomeAborted);
  long long started = test.value("started_ms", 0LL);
  // At least 1 ms, because the duration is the divisor below.
  long long duration = std::max(1LL, test.value("duration_ms", 1LL));
  long long left = started + duration - now_ms;
  if (left <= 0) return Finished(disk.self_test.outcome);
  // Rounds up to tenths. With a duration of 100000 ms and 50000 left, (500000 + 99999) / 100000
  // gives 5, so the byte is 0xF5 and 50% remains. At the start the sum gives 10, which is held to
  // 9; that also covers a clock set back to before the start.
  int tenths = static_cast<int>(std::clamp<long long>((left * 10 + duration - 1) / duration, 1, 9));
  return {0xF0 | tenths, fmt::format("in progress, {}% remaining", tenths * 10), false, tenths * 10};
}

bool Running(const SelfTestStatus& s) { return (s.value >> 4) == 0xF; }

// Serves both -a and -c, which print the same document and differ only in their exit code.
std::string Report(const control::Disk& disk, const SelfTestStatus& s) {
  json status = {{"value", s.value}, {"string", s.text}, {"passed", s.passed}};
  if (s.remaining_percent) status["remaining_percent"] = *s.remaining_percent;
  json doc = {{"ata_smart_data",
               {{"capabilities", {{"self_tests_supported", disk.self_test.supported}}},
                {"self_test", {{"status", status}}}}}};
  return doc.dump(2) + "\n";
}

constexpr const char* kSelfTestSection = "=== START OF OFFLINE IMMEDIATE AND SELF-TEST SECTION ===\n";
constexpr const char* kUsage =
    "usage (sandbox): smartctl -t short|long DEVICE | smartctl -X DEVICE | smartctl -a -j DEVICE | "
    "smartctl -c -j DEVICE\n";

// Exit status bits of the tool: the command line did not parse (1), the
// device could not be opened (2), a command to the disk failed (4).
constexpr int kBadCommandLine = 1;
constexpr int kOpenFailed = 2;
constexpr int kCommandFailed = 4;

}  // namespace

// The caller must hold mu_; taking it here would lock a std::mutex twice in one thread. Bays are
// searched before cache slots, and a record that does not decode ends the search with an error.
std::optional<Disks::Located> Disks::FindDeviceLocked(const std::string& device) const {
  for (bool cache : {false, true}) {
    json family = model_.Get(Family(cache));
    if (!family.is_object()) continue;
    for (const auto& [id, record] : family.items()) {
      control::Disk disk = Decode(record, Family(cache) + "/" + id);
      if (disk.device == device) return Located{{cache, id}, disk};
    }
  }
  return std::nullopt;
}

void Disks::Put(const control::SlotRef& slot, const control::Disk& disk) {
  std::lock_guard lock(mu_);
  // Both families are checked before anything is written, so a refused disk leaves the model as it
  // was.
  for (bool cache : {false, true}) {
    for (const auto& [id, other] : List(cache)) {
      // A slot does not conflict with itself, so a disk's record can be updated in place. Moving a
      // disk to another slot needs a Remove first, or its old record refuses it.
      if (cache == slot.cache_slot && id == slot.id) continue;
      const char* where = cache ? "cache slot" : "slot";
      if (other.device == disk.device) {
        throw vask::errors::Conflict(fmt::format("device {} is the disk in {} {}", disk.device, where, id));
      }
      if (other.serial == disk.serial) {
        throw vask::errors::Conflict(fmt::format("serial {} is the disk in {} {}", disk.serial, where, id));
      }
    }
  }
  SetIn(model_, Family(slot.cache_slot), slot.id, control::ToJSON(disk));
}

control::Disk Disks::Get(const control::SlotRef& slot) const {
  std::string pointer = SlotPointer(slot);
  // Asking first keeps an empty slot (not found) apart from a record that does not decode
  // (internal).
  if (!model_.Has(pointer)) {
    throw vask::errors::NotFound(fmt::format("{} {} is empty", slot.cache_slot ? "cache slot" : "slot", slot.id));
  }
  return Decode(model_.Get(pointer), pointer);
}

void Disks::Remove(const control::SlotRef& slot) {
  std::lock_guard lock(mu_);
  // Only the slot's record goes. The test stays under the serial, so a disk put back in any slot
  // goes on with it.
  model_.Erase(SlotPointer(slot));
}

// A family that was never written gives an empty map. The keys are ordered as text, so "10" comes
// before "2".
std::map<std::string, control::Disk> Disks::List(bool cache_slots) const {
  std::map<std::string, control::Disk> all;
  json family = model_.Get(Family(cache_slots));
  if (!family.is_object()) return all;
  for (const auto& [id, record] : family.items()) all.emplace(id, Decode(record, Family(cache_slots) + "/" + id));
  return all;
}

// Refusals come in a fixed order: the command line, then root, then the device, then what the disk
// supports. Each has its own exit code or text.
ToolAnswer Disks::Smartctl(const std::vector<std::string>& argv, bool as_root) {
  enum class Verb { kStart, kAbort, kReport, kCapabilities };
  Verb verb;
  std::string test_type;
  std::string path;
  const std::size_t n = argv.size();
  // The exact counts matter: "smartctl -t short" with no device has three arguments and falls
  // through to the usage text.
  if (n == 4 && argv[1] == "-t" && (argv[2] == "short" || argv[2] == "long")) {
    verb = Verb::kStart;
    test_type = argv[2];
  } else if (n == 3 && argv[1] == "-X") {
    verb = Verb::kAbort;
  } else if (n == 4 && argv[1] == "-a" && argv[2] == "-j") {
    verb = Verb::kReport;
  } else if (n == 4 && argv[1] == "-c" && argv[2] == "-j") {
    verb = Verb::kCapabilities;
  } else {
    return {kBadCommandLine, "", kUsage};
  }
  path = argv.back();

  const std::string kDev = "/dev/";
  // A path outside /dev/, and "/dev/" alone, both leave the name empty, which is answered below as
  // no such device without a search.
  std::string device = path.compare(0, kDev.size(), kDev) == 0 ? path.substr(kDev.size()) : "";
  if (!as_root) return {kOpenFailed, fmt::format("Smartctl open device: {} failed: Permission denied\n", path), ""};

  // Held from the lookup to the write, so two starts at once cannot both find the disk idle.
  std::lock_guard lock(mu_);
  auto found = device.empty() ? std::nullopt : FindDeviceLocked(device);
  if (!found) return {kOpenFailed, fmt::format("Smartctl open device: {} failed: No such device\n", path), ""};
  const control::Disk& disk = found->disk;
  const long long now = Millis(clock_.Now());
  const std::string test_pointer = TestPointer(disk.serial);
  json test = model_.Get(test_pointer);
  SelfTestStatus status = StatusAt(test, disk, now);

  switch (verb) {
    case Verb::kReport:
      // The exit code is a setting of the disk, so a report can fail and still print its whole
      // document. The -c form does not use it.
      return {disk.self_test.report_exit_status, Report(disk, status), ""};
    case Verb::kCapabilities:
      return {0, Report(disk, status), ""};
    case Verb::kAbort:
      if (!disk.self_test.supported) {
        return {kCommandFailed, "Warning: device does not support Self-Test functions.\n", ""};
      }
      // Only a running test is marked. Marking a finished one would turn its result into "aborted
      // by host".
      if (Running(status)) {
        test["aborted_ms"] = now;
        SetIn(model_, kSelfTests, disk.serial, test);
      }
      return {0, std::string(kSelfTestSection) + "Sending command: \"Abort SMART off-line mode self-test routine\".\n" +
                     "Self-testing aborted!\n",
              ""};
    case Verb::kStart: {
      if (!disk.self_test.supported) {
        return {kCommandFailed, "Warning: device does not support Self-Test functions.\n", ""};
      }
      if (Running(status)) {
        return {kCommandFailed,
                fmt::format("Can't start self-test without aborting current test ({}% remaining),\n"
                            "add '-t force' option to override, or run 'smartctl -X' to abort test.\n",
                            status.remaining_percent.value_or(0)),
                ""};
      }
      auto duration = test_type == "short" ? disk.self_test.short_duration : disk.self_test.long_duration;
      // Replaces the whole record, which also drops the "aborted_ms" of an earlier test; with it
      // the new test would read as aborted at once.
      SetIn(model_, kSelfTests, disk.serial,
            {{"type", test_type},
             {"started_ms", now},
             {"duration_ms", chr::duration_cast<chr::milliseconds>(duration).count()}});
      std::string routine = test_type == "short" ? "Short" : "Extended";
      // Rounded up to whole minutes and never 0: 100 s is announced as 2 minutes, 600 s as 10.
      auto minutes = std::max<long long>(1, chr::ceil<chr::minutes>(duration).count());
      return {0,
              fmt::format("{}Sending command: \"Execute SMART {} self-test routine immediately in off-line mode\".\n"
                          "Drive command \"Execute SMART {} self-test routine immediately in off-line mode\" "
                          "successful.\nTesting has begun.\nPlease wait {} minutes for test to complete.\n",
                          kSelfTestSection, routine, routine, minutes),
              ""};
    }
  }
  // Each verb returns inside the switch; this gives the function a value at its end.
  return {kBadCommandLine, "", kUsage};
}

void AddDiskRoutes(vask::http::mux::Router& r, Model& model, Clock& clock, const vask::logger::Logger& log) {
  // The handlers share ownership, so the object and its one mutex live as long as any route does.
  // The model and the clock are held by reference and must outlive the routes.
  auto disks = std::make_shared<Disks>(model, clock);
  for (bool cache : {false, true}) {
    const std::string base = cache ? "/cache-slots" : "/disks";
    // Captures cache by value, as the handlers run long after the loop variable is gone. It also
    // tells ParseSlot which family's slot names to accept.
    auto slot = [cache](Request& req) { return control::ParseSlot(req.vars.at("slot"), cache); };
    r.Path(base + "/{slot}").Methods({"GET"}).Handler(Guard(log, [disks, slot](ResponseWriter& w, Request& req) {
      ReplyJSON(w, 200, control::ToJSON(disks->Get(slot(req))));
    }));
    r.Path(base + "/{slot}").Methods({"PUT"}).Handler(Guard(log, [disks, slot](ResponseWriter& w, Request& req) {
      control::SlotRef ref = slot(req);
      disks->Put(ref, control::DiskFromJSON(Body(req)));
      w.WriteHeader(204);
    }));
    r.Path(base + "/{slot}").Methods({"DELETE"}).Handler(Guard(log, [disks, slot](ResponseWriter& w, Request& req) {
      disks->Remove(slot(req));
      w.WriteHeader(204);
    }));
  }
  r.Path("/disks").Methods({"GET"}).Handler(Guard(log, [disks](ResponseWriter& w, Request&) {
    // Both members start as objects, so a console without disks answers {} for each and not null.
    json out = {{"disks", json::object()}, {"cache_slots", json::object()}};
    for (const auto& [id, d] : disks->List(false)) out["disks"][id] = control::ToJSON(d);
    for (const auto& [id, d] : disks->List(true)) out["cache_slots"][id] = control::ToJSON(d);
    ReplyJSON(w, 200, out);
  }));
  r.Path("/smartctl").Methods({"POST"}).Handler(Guard(log, [disks](ResponseWriter& w, Request& req) {
    ToolRun run = ToolRunBody(req);
    ToolAnswer a = disks->Smartctl(run.argv, run.as_root);
    // A tool that fails is still a successful request: the status is 200 and the failure is in
    // "exit_code".
    ReplyJSON(w, 200, {{"exit_code", a.exit_code}, {"stdout", a.out}, {"stderr", a.err}});
  }));
}

}  // namespace sundrel::platform::daemon
