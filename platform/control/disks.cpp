/*
 * Converts disks to and from JSON and checks slot names, refusing bad input with kind invalid.
 * DiskFromJSON first rejects unknown fields, then reads each field through a small typed helper
 * that supplies a default when the key is absent, and hands the "smart" part to SmartFromJSON.
 * ToJSON writes the same field names, so a new field must go into the writer, the reader and the
 * reader's list of known keys together. ParseSlot stands apart and decides which texts name a
 * slot. The code keeps no state between calls.
 */
#include "platform/control/disks.h"

#include <cctype>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "vask/errors/error.h"

namespace sundrel::platform::control {

using nlohmann::json;

namespace {

// Also guarantees that j is an object, which the helpers below rely on. Rejecting unknown keys
// means a misspelt "sise" fails at once and does not silently leave size at 0.
void Known(const json& j, const std::set<std::string>& keys, const std::string& what) {
  if (!j.is_object()) throw vask::errors::Invalid(what + " must be a JSON object");
  for (const auto& [key, _] : j.items()) {
    if (!keys.count(key)) throw vask::errors::Invalid(what + ": unknown field \"" + key + "\"");
  }
}

std::string Text(const json& j, const char* key, const std::string& what, const std::string& fallback = "") {
  // The contains check must come first: operator[] on a const json requires the key to exist. The
  // other helpers follow the same order.
  if (!j.contains(key)) return fallback;
  if (!j[key].is_string()) throw vask::errors::Invalid(what + ": " + key + " must be a string");
  return j[key].get<std::string>();
}

// The library stores an integer as signed or unsigned depending on where it came from, so a signed
// 5 is accepted too. The sign test must run before the conversion: -1 read as uint64 is
// 18446744073709551615 and would pass when max is that large. A float such as 3.0 is refused.
std::uint64_t Unsigned(const json& j, const char* key, const std::string& what, std::uint64_t max,
                       std::uint64_t fallback = 0) {
  if (!j.contains(key)) return fallback;
  const json& v = j[key];
  if (!v.is_number_integer() || (v.is_number_integer() && !v.is_number_unsigned() && v.get<long long>() < 0) ||
      v.get<std::uint64_t>() > max) {
    throw vask::errors::Invalid(what + ": " + key + " must be an integer from 0 to " + std::to_string(max));
  }
  return v.get<std::uint64_t>();
}

// The upper limit passed on makes the narrowing cast lossless; 4294967296 throws and does not wrap
// to 0.
std::uint32_t U32(const json& j, const char* key, const std::string& what, std::uint32_t fallback = 0) {
  return static_cast<std::uint32_t>(Unsigned(j, key, what, std::numeric_limits<std::uint32_t>::max(), fallback));
}

// An absent key and an explicit null both mean "no value", which stays distinct from a stored 0.
std::optional<std::uint32_t> OptionalU32(const json& j, const char* key, const std::string& what) {
  if (!j.contains(key) || j[key].is_null()) return std::nullopt;
  return U32(j, key, what);
}

bool Flag(const json& j, const char* key, const std::string& what, bool fallback) {
  if (!j.contains(key)) return fallback;
  if (!j[key].is_boolean()) throw vask::errors::Invalid(what + ": " + key + " must be true or false");
  return j[key].get<bool>();
}

// Returns the value unchanged so that a field can be checked and assigned in one expression. The
// set is sorted, so the message lists the choices in a fixed order.
std::string OneOf(const std::string& value, const std::set<std::string>& allowed, const std::string& what) {
  if (allowed.count(value)) return value;
  std::string list;
  for (const auto& a : allowed) list += (list.empty() ? "\"" : ", \"") + a + "\"";
  throw vask::errors::Invalid(what + " must be one of " + list);
}

// Kernel block device names: lower-case letters first, then letters and
// digits. Never a path, so "/dev/" + name stays a device node.
bool DeviceName(const std::string& name) {
  // "sda" and "nvme0n1" pass; "Sda", "0sd" and "sd/a" do not. The casts keep negative char values
  // away from islower and isdigit, which are undefined for them.
  if (name.empty() || name.size() > 32 || !std::islower(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    if (!std::islower(static_cast<unsigned char>(c)) && !std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Refuses ASCII control bytes and DEL, while bytes from 0x80 up pass, so UTF-8 text is allowed.
// Empty text passes as well; a caller that needs content checks for that itself.
bool Printable(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

const std::set<std::string>& RiskReasons() {
  static const std::set<std::string> reasons = {
      "DISK_RISK_REASON_SMART_CHECK_FAILED",       "DISK_RISK_REASON_TOO_MANY_READ_ERRORS",
      "DISK_RISK_REASON_TOO_MANY_BAD_SECTORS",     "DISK_RISK_REASON_TOO_SHORT_LIFE_SPAN",
      "DISK_RISK_REASON_TOO_MANY_UNCORRECTABLE_SECTORS", "DISK_RISK_REASON_SMART_QUERY_FAILED"};
  return reasons;
}

json ToJSON(const SmartAttributes& s) {
  json j = {{"smart_self_assessment", s.smart_self_assessment},
            {"temperature_celsius", s.temperature_celsius},
            {"power_on_hours", s.power_on_hours},
            {"failed_smart_request_count", s.failed_smart_request_count},
            {"smart_error_log_count", s.smart_error_log_count},
            {"read_error_rate", s.read_error_rate},
            {"uncorrectable_sector_count", s.uncorrectable_sector_count}};
  // The presence of values decides which group is written. SmartFromJSON refuses "hdd" beside
  // "ssd", so a struct with both a bad sector count and a lifespan value gives JSON that cannot be
  // read back.
  if (s.bad_sector_count) j["hdd"] = {{"bad_sector_count", *s.bad_sector_count}};
  if (s.lifespan_percent || s.lifespan) {
    j["ssd"] = json::object();
    if (s.lifespan_percent) j["ssd"]["lifespan_percent"] = *s.lifespan_percent;
    if (s.lifespan) j["ssd"]["lifespan"] = *s.lifespan;
  }
  return j;
}

SmartAttributes SmartFromJSON(const json& j) {
  const std::string what = "disk smart";
  Known(j, {"smart_self_assessment", "temperature_celsius", "power_on_hours", "failed_smart_request_count",
            "smart_error_log_count", "read_error_rate", "uncorrectable_sector_count", "hdd", "ssd"},
        what);
  SmartAttributes s;
  s.smart_self_assessment = Flag(j, "smart_self_assessment", what, true);
  s.temperature_celsius = U32(j, "temperature_celsius", what);
  s.power_on_hours = U32(j, "power_on_hours", what);
  s.failed_smart_request_count = U32(j, "failed_smart_request_count", what);
  s.smart_error_log_count = U32(j, "smart_error_log_count", what);
  s.read_error_rate = U32(j, "read_error_rate", what);
  s.uncorrectable_sector_count = U32(j, "uncorrectable_sector_count", what);
  // One disk is either kind, as in the firmware's schema.
  if (j.contains("hdd") && j.contains("ssd")) throw vask::errors::Invalid(what + ": give \"hdd\" or \"ssd\", not both");
  // An empty "hdd" object stores a count of 0, so the group survives a round trip. An empty "ssd"
  // leaves both its values unset, and ToJSON then writes no "ssd" at all.
  if (j.contains("hdd")) {
    Known(j["hdd"], {"bad_sector_count"}, what + " hdd");
    s.bad_sector_count = U32(j["hdd"], "bad_sector_count", what + " hdd");
  }
  if (j.contains("ssd")) {
    Known(j["ssd"], {"lifespan_percent", "lifespan"}, what + " ssd");
    s.lifespan_percent = OptionalU32(j["ssd"], "lifespan_percent", what + " ssd");
    s.lifespan = OptionalU32(j["ssd"], "lifespan", what + " ssd");
  }
  return s;
}

// A week of sandbox time at most, which a clock advance covers in one call.
constexpr std::uint64_t kMaxTestSeconds = 7 * 24 * 3600;

}  // namespace

// Writes every field of the disk, defaults included, so a reader sees the full state. Durations go
// out as whole seconds, the unit DiskFromJSON expects.
json ToJSON(const Disk& d) {
  return {{"device", d.device},
          {"by_id", d.by_id},
          {"serial", d.serial},
          {"type", d.type},
          {"model", d.model},
          {"firmware", d.firmware},
          {"size", d.size},
          {"rpm", d.rpm},
          {"health", d.health},
          {"smart", ToJSON(d.smart)},
          {"risk_reasons", d.risk_reasons},
          {"self_test",
           {{"supported", d.self_test.supported},
            {"outcome", d.self_test.outcome},
            {"short_seconds", d.self_test.short_duration.count()},
            {"long_seconds", d.self_test.long_duration.count()},
            {"report_exit_status", d.self_test.report_exit_status}}}};
}

// Stops at the first bad field and throws, so a partly filled disk is not returned. Only device
// and serial are required: their fallback is an empty text, which the checks refuse. Whether
// another slot already uses the same device or serial is not decided here.
Disk DiskFromJSON(const json& j) {
  const std::string what = "disk";
  Known(j, {"device", "by_id", "serial", "type", "model", "firmware", "size", "rpm", "health", "smart", "risk_reasons",
            "self_test"},
        what);
  Disk d;
  d.device = Text(j, "device", what);
  if (!DeviceName(d.device)) {
    throw vask::errors::Invalid("disk: device must be a kernel device name such as \"sda\" or \"nvme0n1\"");
  }
  d.serial = Text(j, "serial", what);
  if (d.serial.empty() || !Printable(d.serial)) throw vask::errors::Invalid("disk: serial must be a non-empty text");
  d.by_id = Text(j, "by_id", what);
  // by_id may stay empty. A slash, "." or ".." is refused because the name stands for one entry of
  // that directory and must not lead out of it.
  if (d.by_id.find('/') != std::string::npos || d.by_id == "." || d.by_id == ".." || !Printable(d.by_id)) {
    throw vask::errors::Invalid("disk: by_id must be a file name under /dev/disk/by-id");
  }
  // The fallback passes through OneOf like given text, so a default must itself be one of the
  // allowed values.
  d.type = OneOf(Text(j, "type", what, "HDD"), {"HDD", "SSD"}, "disk: type");
  d.model = Text(j, "model", what);
  d.firmware = Text(j, "firmware", what);
  d.size = Unsigned(j, "size", what, std::numeric_limits<std::uint64_t>::max());
  d.rpm = U32(j, "rpm", what);
  d.health = OneOf(Text(j, "health", what, "healthy"), {"healthy", "atRisk", "broken"}, "disk: health");
  if (j.contains("smart")) d.smart = SmartFromJSON(j["smart"]);
  if (j.contains("risk_reasons")) {
    if (!j["risk_reasons"].is_array()) throw vask::errors::Invalid("disk: risk_reasons must be a list");
    // Order and duplicates are kept as given, and the reasons are not compared with health: a
    // "healthy" disk may carry some.
    for (const auto& r : j["risk_reasons"]) {
      if (!r.is_string()) throw vask::errors::Invalid("disk: every risk reason must be a string");
      d.risk_reasons.push_back(OneOf(r.get<std::string>(), RiskReasons(), "disk: a risk reason"));
    }
  }
  if (j.contains("self_test")) {
    const json& t = j["self_test"];
    const std::string twhat = "disk self_test";
    Known(t, {"supported", "outcome", "short_seconds", "long_seconds", "report_exit_status"}, twhat);
    d.self_test.supported = Flag(t, "supported", twhat, true);
    d.self_test.outcome = OneOf(Text(t, "outcome", twhat, std::string(kOutcomeCompleted)),
                                {std::string(kOutcomeCompleted), std::string(kOutcomeReadFailure),
                                 std::string(kOutcomeInterrupted), std::string(kOutcomeAborted)},
                                "disk self_test: outcome");
    // Pairs each key with the member it fills, so both durations obey the same rules. An absent
    // key keeps the default of the struct.
    for (auto [key, field] : {std::pair{"short_seconds", &d.self_test.short_duration},
                              std::pair{"long_seconds", &d.self_test.long_duration}}) {
      if (!t.contains(key)) continue;
      // The limit is 7 * 24 * 3600 = 604800 seconds. Unsigned has no lower limit to set, so 0 is
      // refused separately below.
      std::uint64_t s = Unsigned(t, key, twhat, kMaxTestSeconds);
      if (s == 0) throw vask::errors::Invalid(twhat + ": " + key + " must be at least 1");
      *field = std::chrono::seconds(s);
    }
    // 255 is the largest exit status a process can report on POSIX systems, and it fits an int.
    d.self_test.report_exit_status = static_cast<int>(Unsigned(t, "report_exit_status", twhat, 255));
  }
  return d;
}

namespace {

// A decimal number from `min`, no sign and no leading zero; nothing else.
std::optional<unsigned> Number(std::string_view text, unsigned min) {
  // Four digits at most keep n at 9999 or less, so the sum below cannot overflow. Refusing leading
  // zeros gives each number one spelling, so "1" and "01" cannot stand for the same slot; a lone
  // "0" is left to the min check.
  if (text.empty() || text.size() > 4 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned n = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n < min) return std::nullopt;
  return n;
}

}  // namespace

// Checks the form only and returns the id as written; whether such a slot exists is not looked at.
// A plain number is tried first, since it is valid for both kinds, and the "exp-" form is open to
// disk slots alone.
SlotRef ParseSlot(std::string_view id, bool cache_slot) {
  auto bad = [&] {
    return vask::errors::Invalid(std::string(cache_slot ? "cache slot" : "slot") + " \"" + std::string(id) +
                                 (cache_slot ? "\": cache slots are numbered from 1"
                                             : "\": a bay number from 1, or \"exp-U-N\" for slot N of expansion unit U"));
  };
  if (Number(id, 1)) return {cache_slot, std::string(id)};
  // substr(0, 4) is fine on a shorter id, but substr(4) below would throw out_of_range on one, so
  // this prefix test has to come first.
  if (cache_slot || id.substr(0, 4) != "exp-") throw bad();
  std::string_view rest = id.substr(4);
  auto dash = rest.find('-');
  // "exp-1-3" leaves "1-3", read as unit 1 and slot 3. Units count from 0 and slots from 1, so
  // "exp-0-1" passes and "exp-1-0" does not. The split is at the first dash, so "exp-1-2-3" fails
  // because "2-3" is no number.
  if (dash == std::string_view::npos || !Number(rest.substr(0, dash), 0) || !Number(rest.substr(dash + 1), 1)) {
    throw bad();
  }
  return {false, std::string(id)};
}

}  // namespace sundrel::platform::control
