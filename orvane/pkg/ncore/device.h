/*
 * Holds the device record and its three optional parts, each with a table that maps members to
 * JSON keys. The same members feed two outputs, the JSON through Fields and a readable line
 * through String, so a new member has to be added in both places to show up in both.
 */
#pragma once

// A device of this application as it is reported to the console core's
// device list.

#include <cstdint>
#include <optional>
#include <string>

#include "vask/meta/meta.h"

namespace orvane::ncore {

struct Updates {
  std::string version;
  std::string release_notes_url;

  static constexpr auto Fields() {
    using vask::meta::F;
    // The omitempty tags ask for empty values to be left out, so an empty version and an unset one
    // look alike in the JSON.
    return vask::meta::Record("Updates", F("Version", "version,omitempty", &Updates::version),
                              F("ReleaseNotesURL", "releaseNotesURL,omitempty", &Updates::release_notes_url));
  }
  bool operator==(const Updates&) const = default;
};

struct Metadata {
  // Zero is both the default and the empty value, so an experience of 0 is not told apart from one
  // that was never set.
  int wifi_experience = 0;
  bool has_24ghz = false;
  bool has_5ghz = false;

  static constexpr auto Fields() {
    using vask::meta::F;
    // The key for 2.4 GHz is has2_4GHz, with an underscore for the point, which neither the member
    // name nor the has5GHz key suggests.
    return vask::meta::Record("Metadata", F("WifiExperience", "wifiExperience,omitempty", &Metadata::wifi_experience),
                              F("Has24GHz", "has2_4GHz,omitempty", &Metadata::has_24ghz),
                              F("Has5GHz", "has5GHz,omitempty", &Metadata::has_5ghz));
  }
  bool operator==(const Metadata&) const = default;
};

struct Features {
  bool home_kit = false;

  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("Features", F("HomeKit", "homeKit,omitempty", &Features::home_kit));
  }
  bool operator==(const Features&) const = default;
};

struct Device {
  std::string unique_id;
  std::string mac;
  std::string ip;
  std::string name;
  std::string status;
  std::string firmware_status;
  // Optional, so that "no update" differs from an update whose texts are empty; String prints the
  // second but not the first.
  std::optional<Updates> update_available;
  std::string firmware;
  // Both times start at 0, which String takes as not set.
  std::int64_t startup_time = 0;
  std::int64_t adoption_time = 0;
  std::string guid;
  std::string shortname;
  std::optional<Metadata> metadata;
  std::optional<ncore::Features> features;

  static constexpr auto Fields() {
    using vask::meta::F;
    using D = Device;
    return vask::meta::Record(
        "Device", F("UniqueID", "uniqueId,omitempty", &D::unique_id), F("Mac", "mac,omitempty", &D::mac),
        F("IP", "ip,omitempty", &D::ip), F("Name", "name,omitempty", &D::name),
        F("Status", "status,omitempty", &D::status), F("FirmwareStatus", "firmwareStatus,omitempty", &D::firmware_status),
        F("UpdateAvailable", "updateAvailable,omitempty", &D::update_available),
        F("Firmware", "firmware,omitempty", &D::firmware), F("StartupTime", "startupTime,omitempty", &D::startup_time),
        F("AdoptionTime", "adoptionTime,omitempty", &D::adoption_time), F("GUID", "guid,omitempty", &D::guid),
        F("Shortname", "shortname,omitempty", &D::shortname), F("Metadata", "metadata,omitempty", &D::metadata),
        F("Features", "features,omitempty", &D::features));
  }
  // Compares member by member, optional parts included: two absent parts are equal, but an absent
  // one differs from a present one that holds only defaults.
  bool operator==(const Device&) const = default;

  // The set fields as "key[value]" items, one blank apart; the optional
  // records with their field names.
  std::string String() const;
};

}  // namespace orvane::ncore
