#pragma once

// Discovery datagrams: a four-byte header (version, command, payload length)
// followed by typed fields (type code, big-endian length, value).
//
//   auto m = discovery::ParseMessage(bytes, from);   // throws on a bad frame
//   if (m.IsBeacon()) logger.Infof("{}", m.String());
//   auto mac = m.Mac();                               // throws "NotExists"...
//
// Readers throw vask::errors::Error whose code is one of the kErr* values
// below; callers compare codes, never texts. A parsed message owns its
// datagram and its values are views into it; copies share those bytes.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "orvane/pkg/discovery/errors.h"

namespace orvane::discovery {

// Field type codes.
enum Code : std::uint8_t {
  kMac = 1,
  kMacAndIPv4 = 2,
  kFirmware = 3,
  kUptime = 10,  // shared by the uptime and the mode
  kMode = 10,
  kHostname = 11,
  kPlatform = 12,
  kSystemID = 16,
  kKnownWithoutAccessor = 20,
  kModel = 21,
  kAppVersion = 22,
  kAdopted = 23,
  kID = 33,
  kMqttBroker = 34,
  kRevision = 35,
  kPort = 36,
  kLocationID = 37,
  kControllerID = 38,
  kUpTimestamp = 39,
  kTivID = 40,
  kFirmwareID = 41,
  kHwType = 43,
  kDefaultCredentials = 44,
  kStartTimeSeconds = 45,
};

bool IsKnownCode(std::uint8_t code);

// Commands of the header.
inline constexpr std::uint8_t kCmdDiscovery = 0;
inline constexpr std::uint8_t kCmdBeacon = 6;

using HardwareAddr = std::array<std::uint8_t, 6>;
// An IP address in its 16-byte form (IPv4 as ::ffff:a.b.c.d).
using IP = std::array<std::uint8_t, 16>;

std::string MacText(const HardwareAddr& mac);    // "aa:bb:cc:dd:ee:ff"
std::string IPText(const IP& ip);                // dotted for IPv4
IP IPv4Mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);

// The address a datagram came from; empty for a message built in memory.
struct Addr {
  std::string ip;
  std::uint16_t port = 0;

  bool Empty() const { return ip.empty(); }
  std::string String() const;  // "ip:port"
};

using FieldTable = std::map<std::uint8_t, std::string_view>;

class Message {
 public:
  // A message built in memory: no fields, no address.
  Message(std::uint8_t version = 1, std::uint8_t cmd = kCmdDiscovery);

  std::uint8_t Version() const { return version_; }
  std::uint8_t Cmd() const { return cmd_; }
  void SetVersion(std::uint8_t v) { version_ = v; }
  void SetCmd(std::uint8_t c) { cmd_ = c; }
  const FieldTable& Data() const { return data_; }
  const Addr& From() const { return addr_; }
  // The received datagram; empty for a message built in memory.
  std::string_view RawData() const;

  // Fields, then the header in front. Throws (invalid) when a value or the
  // fields together do not fit in 16 bits: nothing is ever truncated.
  std::string Pack() const;

  bool IsDiscoveryRequest() const;
  bool IsDiscoveryResponse() const;
  bool IsBeacon() const;

  // Generic access, for any code.
  std::string_view Bytes(std::uint8_t code) const;
  std::string GetValue(std::uint8_t code) const;
  void SetString(std::uint8_t code, std::string_view text);
  void SetInt32(std::uint8_t code, std::int32_t v);
  void SetInt(std::uint8_t code, long long v) { SetInt32(code, static_cast<std::int32_t>(v)); }
  void SetInt64(std::uint8_t code, std::int64_t v);
  // First 4 (8) bytes big-endian; a shorter value reads as 0.
  std::int32_t ToInt32(std::uint8_t code) const;
  std::int64_t ToInt64(std::uint8_t code) const;
  long long ToInt(std::uint8_t code) const { return ToInt32(code); }
  FieldTable UnknownField() const;

  // Typed readers and writers.
  std::string Firmware() const { return GetValue(kFirmware); }
  std::string Hostname() const { return GetValue(kHostname); }
  std::string Platform() const { return GetValue(kPlatform); }
  std::string Model() const { return GetValue(kModel); }
  std::string AppVersion() const { return GetValue(kAppVersion); }
  std::string ID() const { return GetValue(kID); }
  std::string MqttBroker() const { return GetValue(kMqttBroker); }
  std::string LocationID() const { return GetValue(kLocationID); }
  std::string TivID() const { return GetValue(kTivID); }
  std::string FirmwareID() const { return GetValue(kFirmwareID); }
  std::string Mode() const { return GetValue(kMode); }
  std::string HwType() const { return GetValue(kHwType); }
  void SetFirmware(std::string_view v) { SetString(kFirmware, v); }
  void SetHostName(std::string_view v) { SetString(kHostname, v); }
  void SetPlatform(std::string_view v) { SetString(kPlatform, v); }
  void SetModel(std::string_view v) { SetString(kModel, v); }
  void SetAppVersion(std::string_view v) { SetString(kAppVersion, v); }
  void SetID(std::string_view v) { SetString(kID, v); }
  void SetMqttBroker(std::string_view v) { SetString(kMqttBroker, v); }
  void SetTivID(std::string_view v) { SetString(kTivID, v); }
  void SetMode(std::string_view v) { SetString(kMode, v); }
  void SetHwType(std::string_view v) { SetString(kHwType, v); }

  HardwareAddr Mac() const;
  IP IPv4() const;
  void SetMacAndIPv4(const HardwareAddr& mac, const IP& ip);
  std::int32_t UptimeSeconds() const { return ToInt32(kUptime); }
  // Written as 4 bytes, the width the readers take, so that it reads back.
  void SetUptimeSeconds(std::int64_t seconds) { SetInt32(kUptime, static_cast<std::int32_t>(seconds)); }
  long long Port() const { return ToInt32(kPort); }
  void SetPort(long long port) { SetInt32(kPort, static_cast<std::int32_t>(port)); }
  std::int64_t Revision() const { return ToInt64(kRevision); }
  std::int64_t UpTimestamp() const { return ToInt64(kUpTimestamp); }
  std::int64_t StartTimeSeconds() const { return ToInt64(kStartTimeSeconds); }
  void SetRevision(std::int64_t v) { SetInt64(kRevision, v); }
  void SetUpTimestamp(std::int64_t v) { SetInt64(kUpTimestamp, v); }
  void SetStartTimeSeconds(std::int64_t v) { SetInt64(kStartTimeSeconds, v); }
  std::string SystemID() const;
  // A present field with an empty value reports "ParseFailed".
  bool Adopted() const;
  void SetAdopted(bool adopted);
  bool DefaultCredentials() const;
  // "controller ID: NotExists" / "controller ID: LengthIsNotEnough".
  std::string ControllerID() const;

  // The multi-line log form.
  std::string String() const;

 private:
  friend Message ParseMessage(std::string datagram, Addr from);
  std::uint8_t version_;
  std::uint8_t cmd_;
  FieldTable data_;
  Addr addr_;
  // Backing bytes of the views in data_: the datagram, and values set in
  // memory (a deque never moves what it holds).
  std::shared_ptr<const std::string> raw_;
  std::shared_ptr<std::deque<std::string>> owned_;
};

// Parses one datagram. Throws vask::errors::Error (invalid) with one of the
// four format texts; nothing is returned for a malformed frame.
Message ParseMessage(std::string datagram, Addr from = {});

// A received message with the wall-clock time it was recorded.
struct DiscoveryMessage : Message {
  DiscoveryMessage(Message m, std::chrono::system_clock::time_point t) : Message(std::move(m)), receive_time(t) {}
  std::chrono::system_clock::time_point receive_time;
};

// Go-style duration text of a number of seconds: 45s, 2m5s, 1h0m0s, 0s.
std::string SecondsText(long long seconds);

}  // namespace orvane::discovery
