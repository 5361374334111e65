#pragma once

// The public view of the console's system information and its sub-records.

#include <cstdint>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "vask/meta/meta.h"

namespace orvane::system {

struct System {
  std::string name;
  std::string timezone;
  std::string device_id;

  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("System", F("Name", "name", &System::name), F("Timezone", "timezone", &System::timezone),
                              F("DeviceID", "deviceId", &System::device_id));
  }
  bool operator==(const System&) const = default;
};

struct Memory {
  std::int64_t free = 0;
  std::int64_t total = 0;
  std::int64_t available = 0;

  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("Memory", F("Free", "free", &Memory::free), F("Total", "total", &Memory::total),
                              F("Available", "available", &Memory::available));
  }
  bool operator==(const Memory&) const = default;
};

struct CPU {
  double current_load = 0;
  double temperature = 0;

  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("CPU", F("CurrentLoad", "currentload", &CPU::current_load),
                              F("Temperature", "temperature", &CPU::temperature));
  }
  bool operator==(const CPU&) const = default;
};

struct DeviceListFeatures {
  bool partial_updates = false;
  bool autolink_devices = false;
  bool ncp4_events = false;

  static constexpr auto Fields() {
    using vask::meta::F;
    using D = DeviceListFeatures;
    return vask::meta::Record("DeviceListFeatures", F("PartialUpdates", "partialUpdates", &D::partial_updates),
                              F("AutolinkDevices", "autolinkDevices", &D::autolink_devices),
                              F("Ncp4Events", "ncp4Events", &D::ncp4_events));
  }
  bool operator==(const DeviceListFeatures&) const = default;
};

struct InfoApisFeatures {
  bool firmware_update = false;

  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("InfoApisFeatures", F("FirmwareUpdate", "firmwareUpdate", &InfoApisFeatures::firmware_update));
  }
  bool operator==(const InfoApisFeatures&) const = default;
};

struct CloudFeatures {
  bool application_events = false;
  bool application_events_http = false;

  static constexpr auto Fields() {
    using vask::meta::F;
    using C = CloudFeatures;
    return vask::meta::Record("CloudFeatures", F("ApplicationEvents", "applicationEvents", &C::application_events),
                              F("ApplicationEventsHttp", "applicationEventsHttp", &C::application_events_http));
  }
  bool operator==(const CloudFeatures&) const = default;
};

struct Features {
  bool support_form = false;
  bool notifications = false;
  DeviceListFeatures device_list;
  bool mfa = false;
  bool shared_tokens = false;
  InfoApisFeatures info_apis;
  CloudFeatures cloud;

  static constexpr auto Fields() {
    using vask::meta::F;
    using X = Features;
    return vask::meta::Record("Features", F("SupportForm", "supportForm", &X::support_form),
                              F("Notifications", "notifications", &X::notifications),
                              F("DeviceList", "deviceList", &X::device_list), F("Mfa", "mfa", &X::mfa),
                              F("SharedTokens", "sharedTokens", &X::shared_tokens),
                              F("InfoApis", "infoApis", &X::info_apis), F("Cloud", "cloud", &X::cloud));
  }
  bool operator==(const Features&) const = default;
};

// The owner's id: decoded from its text, the nil UUID for an empty text.
struct Owner {
  boost::uuids::uuid id{};

  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("Owner", F("ID", "id", &Owner::id));
  }
  bool operator==(const Owner&) const = default;
};

}  // namespace orvane::system
