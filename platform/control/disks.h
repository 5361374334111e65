#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// The console's disks as the stand-ins model them, in the wire form of the
// control API: one record per occupied slot, bays and expansion slots apart
// from cache slots.
namespace sundrel::platform::control {

// SMART attributes as the firmware's storage service reports them; the keys
// are the field names of its schema.
struct SmartAttributes {
  bool smart_self_assessment = true;
  std::uint32_t temperature_celsius = 0;
  std::uint32_t power_on_hours = 0;
  std::uint32_t failed_smart_request_count = 0;
  std::uint32_t smart_error_log_count = 0;
  std::uint32_t read_error_rate = 0;
  std::uint32_t uncorrectable_sector_count = 0;
  std::optional<std::uint32_t> bad_sector_count;  // the HDD part
  std::optional<std::uint32_t> lifespan_percent;  // the SSD part (older firmware)
  std::optional<std::uint32_t> lifespan;          // the SSD part

  bool operator==(const SmartAttributes&) const = default;
};

// The outcomes a self-test of the stand-in disk tool can end with.
inline constexpr std::string_view kOutcomeCompleted = "completed without error";
inline constexpr std::string_view kOutcomeReadFailure = "read failure";
inline constexpr std::string_view kOutcomeInterrupted = "interrupted (host reset)";
inline constexpr std::string_view kOutcomeAborted = "aborted by host";

// How the disk answers the SMART tool: whether it can run self-tests, how a
// test ends and how long it takes (on the sandbox clock), and the exit status
// of a report (the tool signals problems through it while still printing
// the whole report).
struct SelfTestSettings {
  bool supported = true;
  std::string outcome = std::string(kOutcomeCompleted);
  std::chrono::seconds short_duration{120};
  std::chrono::seconds long_duration{3600};
  int report_exit_status = 0;

  bool operator==(const SelfTestSettings&) const = default;
};

struct Disk {
  std::string device;  // kernel name ("sda", "nvme0n1"), the tools see "/dev/" + it
  std::string by_id;   // name under /dev/disk/by-id
  std::string serial;
  std::string type = "HDD";  // "HDD" or "SSD"
  std::string model;
  std::string firmware;
  std::uint64_t size = 0;  // bytes
  std::uint32_t rpm = 0;
  std::string health = "healthy";  // "healthy", "atRisk" or "broken"
  SmartAttributes smart;
  std::vector<std::string> risk_reasons;  // DISK_RISK_REASON_* names
  SelfTestSettings self_test;

  bool operator==(const Disk&) const = default;
};

// {"device", "by_id", "serial", "type", "model", "firmware", "size", "rpm",
//  "health", "smart": {...}, "risk_reasons": [...], "self_test":
//  {"supported", "outcome", "short_seconds", "long_seconds",
//  "report_exit_status"}}. Everything but "device" and "serial" is optional
// on input. Unknown keys, wrong types and values outside their sets throw
// vask::errors::Error of kind invalid.
nlohmann::json ToJSON(const Disk& disk);
Disk DiskFromJSON(const nlohmann::json& j);

// Where a disk sits. Slot IDs are the program's: the bay number for the main
// unit ("3"), "exp-U-N" for slot N of expansion unit U; cache slots have a
// numbering of their own.
struct SlotRef {
  bool cache_slot = false;
  std::string id;

  bool operator==(const SlotRef&) const = default;
};

// Kind invalid unless `id` is a slot ID of the given family (a bay number
// from 1, or "exp-U-N" with U from 0 and N from 1; cache slots by number
// only), written without leading zeros.
SlotRef ParseSlot(std::string_view id, bool cache_slot);

}  // namespace sundrel::platform::control
