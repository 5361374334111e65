#pragma once

// What the adoption manager offers, and the collaborators it is handed.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::adoption {

// One prepared adoption message: Send delivers it (throws
// vask::errors::Error), ReAdopt points it at the re-adoption endpoint.
class Requester {
 public:
  virtual ~Requester() = default;
  virtual void Send() = 0;
  virtual void ReAdopt() = 0;
};

// The application settings as a key-value view ("applicationId").
class Settings {
 public:
  virtual ~Settings() = default;
  virtual std::string Value(std::string_view key) const = 0;
};

// An incoming websocket request of a device, as VerifyClient checks it.
struct ClientRequest {
  bool tls = false;
  std::string websocket_protocol;  // "sec-websocket-protocol"
};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual std::unique_ptr<Requester> AdoptionRequest(const std::string& device_ip, const std::string& username,
                                                     const std::string& password, const std::string& token,
                                                     const std::string& path) = 0;
  virtual std::unique_ptr<Requester> AutolinkRequest(const std::string& device_ip, std::string_view payload,
                                                     const std::string& path) = 0;
  virtual std::unique_ptr<Requester> AutolinkStandaloneRequest(std::string_view payload) = 0;
  virtual void SendRequest(Requester& request) = 0;
  virtual void SendAdoptionInfo(const std::string& mac, const std::string& device_ip, const std::string& ssh_user,
                                const std::string& ssh_password) = 0;
  virtual void SendCertificate(const std::string& mac) = 0;
  virtual void VerifyClient(const ClientRequest& request) const = 0;
  virtual std::string ValidateAutolinkToken(const std::string& key, const std::string& token_id) const = 0;
  virtual void StopWifiProbe(std::string_view body) = 0;
};

}  // namespace orvane::adoption
