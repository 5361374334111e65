#include "orvane/pkg/discovery/message.h"

#include <fmt/format.h>

#include "vask/errors/error.h"

namespace orvane::discovery {

namespace {

using vask::errors::Error;
using vask::errors::Kind;

Error NotExists() { return Error(Kind::kNotFound, std::string(kErrNotExists), std::string(kErrNotExists)); }
Error ParseFailed() { return Error(Kind::kInvalid, std::string(kErrParseFailed), std::string(kErrParseFailed)); }

std::uint64_t BigEndian(std::string_view v, std::size_t width) {
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < width; ++i) out = (out << 8) | static_cast<std::uint8_t>(v[i]);
  return out;
}

std::string ToBigEndian(std::uint64_t v, std::size_t width) {
  std::string out(width, '\0');
  for (std::size_t i = 0; i < width; ++i) out[width - 1 - i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

constexpr std::array<bool, 256> KnownCodes() {
  std::array<bool, 256> known{};
  for (int c : {1, 2, 3, 10, 11, 12, 16, 20, 21, 22, 23, 33, 34, 35, 36, 37, 38, 39, 40, 41, 43, 44, 45}) known[c] = true;
  return known;
}
constexpr std::array<bool, 256> kKnown = KnownCodes();

}  // namespace

bool IsKnownCode(std::uint8_t code) { return kKnown[code]; }

std::string MacText(const HardwareAddr& mac) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

IP IPv4Mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IP ip{};
  ip[10] = 0xff;
  ip[11] = 0xff;
  ip[12] = a;
  ip[13] = b;
  ip[14] = c;
  ip[15] = d;
  return ip;
}

std::string IPText(const IP& ip) {
  bool mapped = ip[10] == 0xff && ip[11] == 0xff;
  for (int i = 0; i < 10 && mapped; ++i) mapped = ip[i] == 0;
  if (mapped) return fmt::format("{}.{}.{}.{}", ip[12], ip[13], ip[14], ip[15]);
  std::string out;
  for (int i = 0; i < 16; i += 2) {
    if (i) out += ':';
    out += fmt::format("{:x}", (ip[i] << 8) | ip[i + 1]);
  }
  return out;
}

std::string Addr::String() const { return fmt::format("{}:{}", ip, port); }

Message::Message(std::uint8_t version, std::uint8_t cmd)
    : version_(version), cmd_(cmd), owned_(std::make_shared<std::deque<std::string>>()) {}

std::string_view Message::RawData() const { return raw_ ? std::string_view(*raw_) : std::string_view(); }

Message ParseMessage(std::string datagram, Addr from) {
  const std::size_t n = datagram.size();
  if (n < 4) throw vask::errors::Newf(Kind::kInvalid, "invalid format, less than 4: {}", n);
  auto raw = std::make_shared<const std::string>(std::move(datagram));
  const std::string_view d(*raw);
  Message m(static_cast<std::uint8_t>(d[0]), static_cast<std::uint8_t>(d[1]));
  const std::size_t total = BigEndian(d.substr(2, 2), 2) + 4;
  if (n != total) throw vask::errors::Newf(Kind::kInvalid, "invalid total {} and data length {}", total, n);
  std::size_t p = 4;
  while (p < total) {
    const auto code = static_cast<std::uint8_t>(d[p]);
    if (p + 3 > total) {
      throw vask::errors::Newf(Kind::kInvalid, "invalid format, length does not match 1, pos: {}, {}", p + 1, total);
    }
    const std::size_t len = BigEndian(d.substr(p + 1, 2), 2);
    if (p + 3 + len > total) {
      throw vask::errors::Newf(Kind::kInvalid, "invalid format, length does not match 2, pos: {}, len: {}", p + 3,
                               len);
    }
    m.data_[code] = d.substr(p + 3, len);
    p += 3 + len;
  }
  m.raw_ = std::move(raw);
  m.addr_ = std::move(from);
  return m;
}

std::string Message::Pack() const {
  std::string fields;
  for (const auto& [code, value] : data_) {
    if (value.size() > 0xffff) {
      throw vask::errors::Newf(Kind::kInvalid, "field {} is {} bytes, more than a datagram field holds", code,
                               value.size());
    }
    fields += static_cast<char>(code);
    fields += ToBigEndian(value.size(), 2);
    fields += value;
  }
  if (fields.size() > 0xffff) {
    throw vask::errors::Newf(Kind::kInvalid, "fields are {} bytes, more than a datagram holds", fields.size());
  }
  std::string out;
  out.reserve(4 + fields.size());
  out += static_cast<char>(version_);
  out += static_cast<char>(cmd_);
  out += ToBigEndian(fields.size(), 2);
  out += fields;
  return out;
}

bool Message::IsDiscoveryRequest() const { return cmd_ == kCmdDiscovery && version_ == 1 && data_.empty(); }

bool Message::IsDiscoveryResponse() const {
  return (cmd_ == kCmdDiscovery || cmd_ == kCmdBeacon) && !data_.empty() && (version_ == 1 || version_ == 2);
}

bool Message::IsBeacon() const { return cmd_ == kCmdBeacon; }

std::string_view Message::Bytes(std::uint8_t code) const {
  auto it = data_.find(code);
  if (it == data_.end()) throw NotExists();
  return it->second;
}

std::string Message::GetValue(std::uint8_t code) const { return std::string(Bytes(code)); }

void Message::SetString(std::uint8_t code, std::string_view text) {
  if (!owned_) owned_ = std::make_shared<std::deque<std::string>>();
  data_[code] = owned_->emplace_back(text);
}

void Message::SetInt32(std::uint8_t code, std::int32_t v) {
  SetString(code, ToBigEndian(static_cast<std::uint32_t>(v), 4));
}

void Message::SetInt64(std::uint8_t code, std::int64_t v) {
  SetString(code, ToBigEndian(static_cast<std::uint64_t>(v), 8));
}

std::int32_t Message::ToInt32(std::uint8_t code) const {
  const auto v = Bytes(code);
  if (v.size() < 4) return 0;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(BigEndian(v, 4)));
}

std::int64_t Message::ToInt64(std::uint8_t code) const {
  const auto v = Bytes(code);
  if (v.size() < 8) return 0;
  return static_cast<std::int64_t>(BigEndian(v, 8));
}

FieldTable Message::UnknownField() const {
  FieldTable out;
  for (const auto& [code, value] : data_) {
    if (!IsKnownCode(code)) out.emplace(code, value);
  }
  return out;
}

HardwareAddr Message::Mac() const {
  HardwareAddr mac{};
  std::string_view v;
  if (auto it = data_.find(kMac); it != data_.end()) {
    if (it->second.size() != 6) throw ParseFailed();
    v = it->second;
  } else if (auto it2 = data_.find(kMacAndIPv4); it2 != data_.end()) {
    if (it2->second.size() != 10) throw ParseFailed();
    v = it2->second;
  } else {
    throw NotExists();
  }
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<std::uint8_t>(v[i]);
  return mac;
}

IP Message::IPv4() const {
  const auto v = Bytes(kMacAndIPv4);
  if (v.size() != 10) throw ParseFailed();
  return IPv4Mapped(v[6], v[7], v[8], v[9]);
}

void Message::SetMacAndIPv4(const HardwareAddr& mac, const IP& ip) {
  std::string v(mac.begin(), mac.end());
  v.append(ip.begin() + 12, ip.end());
  SetString(kMacAndIPv4, v);
}

std::string Message::SystemID() const {
  std::string out;
  for (char c : Bytes(kSystemID)) out += fmt::format("{:02x}", static_cast<std::uint8_t>(c));
  return out;
}

bool Message::Adopted() const {
  const auto v = Bytes(kAdopted);
  if (v.empty()) throw ParseFailed();
  return static_cast<std::uint8_t>(v.back()) != 1;
}

void Message::SetAdopted(bool adopted) { SetString(kAdopted, std::string(1, adopted ? '\0' : '\1')); }

bool Message::DefaultCredentials() const {
  const auto v = Bytes(kDefaultCredentials);
  if (v.empty()) throw ParseFailed();
  return static_cast<std::uint8_t>(v.front()) == 1;
}

std::string Message::ControllerID() const {
  auto it = data_.find(kControllerID);
  if (it == data_.end()) {
    throw Error(Kind::kNotFound, "controller ID: " + std::string(kErrNotExists), std::string(kErrNotExists));
  }
  const auto v = it->second;
  if (v.size() < 16) {
    throw Error(Kind::kInvalid, "controller ID: " + std::string(kErrLengthIsNotEnough),
                std::string(kErrLengthIsNotEnough));
  }
  std::string out;
  const auto u = v.substr(v.size() - 16);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", static_cast<std::uint8_t>(u[i]));
  }
  return out;
}

std::string SecondsText(long long seconds) {
  if (seconds == 0) return "0s";
  std::string sign = seconds < 0 ? "-" : "";
  unsigned long long s = seconds < 0 ? 0ULL - static_cast<unsigned long long>(seconds) : seconds;
  const auto h = s / 3600, m = (s % 3600) / 60, rest = s % 60;
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, rest);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, rest);
  return fmt::format("{}{}s", sign, rest);
}

std::string Message::String() const {
  std::string out = "message: from " + (addr_.Empty() ? std::string("unknown") : addr_.String()) + "\n";
  out += fmt::format("Request: {}, Response: {}, Beacon: {}\n", IsDiscoveryRequest(), IsDiscoveryResponse(),
                     IsBeacon());
  // Each line is printed only when its reader succeeds.
  auto line = [&out](const char* label, auto&& read) {
    try {
      out += fmt::format("\t{}{}\n", label, read());
    } catch (const Error&) {
    }
  };
  line("mac: ", [&] { return MacText(Mac()); });
  line("ip: ", [&] { return IPText(IPv4()); });
  line("firmware: ", [&] { return Firmware(); });
  line("hostname: ", [&] { return Hostname(); });
  line("platform: ", [&] { return Platform(); });
  line("uptime:", [&] { return SecondsText(UptimeSeconds()); });
  line("SystemId: ", [&] { return SystemID(); });
  line("Model: ", [&] { return Model(); });
  line("Adopted: ", [&] { return Adopted(); });
  line("Id: ", [&] { return ID(); });
  line("MqttBroker: ", [&] { return MqttBroker(); });
  line("Revision: ", [&] { return Revision(); });
  line("Port: ", [&] { return Port(); });
  line("LocationId: ", [&] { return LocationID(); });
  line("ControllerId: ", [&] { return ControllerID(); });
  for (const auto& [code, value] : UnknownField()) {
    std::string bytes;
    for (char c : value) {
      if (!bytes.empty()) bytes += ' ';
      bytes += std::to_string(static_cast<std::uint8_t>(c));
    }
    out += fmt::format("\tUnknown {}([{}])\n", code, bytes);
  }
  return out;
}

}  // namespace orvane::discovery
