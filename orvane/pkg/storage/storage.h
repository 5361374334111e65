#pragma once

// The console's disks and storage spaces as the console core reports them in
// its system information, with the brief and detail forms of the API.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vask/meta/meta.h"

namespace orvane::storage {

// Texts the console core defines; no fixed set is assumed here.
using DiskStatus = std::string;
using DiskState = std::string;
using DiskType = std::string;
using DiskStateReason = std::string;
using SpaceStatus = std::string;
using SpaceAction = std::string;
using SpaceType = std::string;
using SpaceFailedType = std::string;
using SpaceFailedLevel = std::string;

struct DiskBrief {
  DiskStatus healthy;
  std::string model;
  std::int64_t size = 0;
  int slot = 0;
  DiskState state;
  DiskType type;

  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("DiskBrief", F("Healthy", "healthy,omitempty", &DiskBrief::healthy),
                              F("Model", "model,omitempty", &DiskBrief::model),
                              F("Size", "size,omitempty", &DiskBrief::size), F("Slot", "slot", &DiskBrief::slot),
                              F("State", "state", &DiskBrief::state), F("Type", "type,omitempty", &DiskBrief::type));
  }
};

struct DiskDetail {
  DiskStatus healthy;
  std::string model;
  int power_on_hours = 0;
  int rpm = 0;
  std::string sata;
  std::string serial;
  std::int64_t size = 0;
  int slot = 0;
  DiskState state;
  int temperature = 0;
  DiskType type;
  std::vector<DiskStateReason> reason;

  static constexpr auto Fields() {
    using vask::meta::F;
    using D = DiskDetail;
    return vask::meta::Record("DiskDetail", F("Healthy", "healthy,omitempty", &D::healthy),
                              F("Model", "model,omitempty", &D::model),
                              F("PowerOnHours", "powerOnHrs,omitempty", &D::power_on_hours), F("RPM", "rpm", &D::rpm),
                              F("SATA", "sata,omitempty", &D::sata), F("Serial", "serial,omitempty", &D::serial),
                              F("Size", "size,omitempty", &D::size), F("Slot", "slot", &D::slot),
                              F("State", "state", &D::state), F("Temperature", "temperature,omitempty", &D::temperature),
                              F("Type", "type,omitempty", &D::type), F("Reason", "reason,omitempty", &D::reason));
  }
};

struct Disk {
  DiskStatus healthy;
  std::string model;
  int power_on_hours = 0;
  int rpm = 0;
  std::string sata;
  std::string serial;
  std::int64_t size = 0;
  int slot = 0;
  DiskState state;
  int temperature = 0;
  DiskType type;
  std::string node;
  std::vector<DiskStateReason> reason;

  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("Disk", F("Healthy", "healthy", &Disk::healthy), F("Model", "model", &Disk::model),
                              F("PowerOnHours", "poweronhrs", &Disk::power_on_hours), F("RPM", "rpm", &Disk::rpm),
                              F("SATA", "sata", &Disk::sata), F("Serial", "serial", &Disk::serial),
                              F("Size", "size", &Disk::size), F("Slot", "slot", &Disk::slot),
                              F("State", "state", &Disk::state), F("Temperature", "temperature", &Disk::temperature),
                              F("Type", "type", &Disk::type), F("Node", "node", &Disk::node),
                              F("Reason", "reason", &Disk::reason));
  }
  bool operator==(const Disk&) const = default;

  DiskBrief ToBrief() const { return {healthy, model, size, slot, state, type}; }
  DiskDetail ToDetail() const {
    return {healthy, model, power_on_hours, rpm, sata, serial, size, slot, state, temperature, type, reason};
  }
};

struct Raid {
  std::int64_t expected = 0;
  std::int64_t had_most = 0;
  std::vector<std::string> members;

  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("Raid", F("Expected", "expected", &Raid::expected),
                              F("HadMost", "had_most", &Raid::had_most), F("Members", "members", &Raid::members));
  }
  bool operator==(const Raid&) const = default;
};

struct SpaceFailedReason {
  SpaceFailedType type;
  SpaceFailedLevel level;
  std::int64_t slot = 0;

  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("SpaceFailedReason", F("Type", "type", &SpaceFailedReason::type),
                              F("Level", "level", &SpaceFailedReason::level),
                              F("Slot", "slot", &SpaceFailedReason::slot));
  }
  bool operator==(const SpaceFailedReason&) const = default;
};

// The API form of a space, the same brief and detailed: its keys are written
// in ascending byte order, as a table's are.
struct SpaceForm {
  SpaceAction action;
  std::string device;
  std::int64_t estimate = 0;
  SpaceStatus health;
  std::int64_t progress = 0;
  std::vector<SpaceFailedReason> reasons;
  SpaceType space_type;
  std::int64_t total_bytes = 0;
  std::int64_t used_bytes = 0;

  static constexpr auto Fields() {
    using vask::meta::F;
    using S = SpaceForm;
    return vask::meta::Record("SpaceForm", F("Action", "action", &S::action), F("Device", "device", &S::device),
                              F("Estimate", "estimate", &S::estimate), F("Health", "health", &S::health),
                              F("Progress", "progress", &S::progress), F("Reasons", "reasons", &S::reasons),
                              F("SpaceType", "spaceType", &S::space_type),
                              F("TotalBytes", "totalBytes", &S::total_bytes),
                              F("UsedBytes", "usedBytes", &S::used_bytes));
  }
  bool operator==(const SpaceForm&) const = default;
};

struct Space {
  std::string device;
  SpaceStatus health;
  SpaceAction action;
  SpaceType space_type;
  std::int64_t total_bytes = 0;
  std::int64_t used_bytes = 0;
  std::int64_t estimate = 0;
  std::int64_t progress = 0;
  std::optional<Raid> raid;
  std::vector<SpaceFailedReason> reasons;

  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("Space", F("Device", "device", &Space::device), F("Health", "health", &Space::health),
                              F("Action", "action", &Space::action), F("SpaceType", "space_type", &Space::space_type),
                              F("TotalBytes", "total_bytes", &Space::total_bytes),
                              F("UsedBytes", "used_bytes", &Space::used_bytes),
                              F("Estimate", "estimate", &Space::estimate), F("Progress", "progress", &Space::progress),
                              F("Raid", "raid", &Space::raid), F("Reasons", "reasons", &Space::reasons));
  }
  bool operator==(const Space&) const = default;

  SpaceForm ToBrief() const {
    return {action, device, estimate, health, progress, reasons, space_type, total_bytes, used_bytes};
  }
  SpaceForm ToDetail() const { return ToBrief(); }
};

// The API form of the storage: the disk and space records with their own keys.
struct StorageForm {
  std::vector<Disk> disks;
  std::vector<Space> spaces;

  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("StorageForm", F("Disks", "disks", &StorageForm::disks),
                              F("Spaces", "spaces", &StorageForm::spaces));
  }
};

struct Storage {
  std::vector<Disk> disks;
  std::vector<Space> space;

  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("Storage", F("Disks", "disks", &Storage::disks), F("Space", "space", &Storage::space));
  }
  bool operator==(const Storage&) const = default;

  StorageForm ToBrief() const { return {disks, space}; }
  StorageForm ToDetail() const { return ToBrief(); }
};

}  // namespace orvane::storage
