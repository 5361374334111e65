#pragma once

// Broker certificates for a device: a broker key pair and a device key pair,
// both signed by the broker's CA, and a copy of the CA certificate, laid out
// as the device's "/etc/ssl" tree.
//
//   certs::GenCerts("/config/mqtt/ca.crt", "/config/mqtt/ca.key", "aa:bb:cc:dd:ee:ff", tmp + "/etc");
//
// Throws vask::errors::Error; what was written before a failure stays (the
// caller removes its whole folder). Private keys are created owner-only.

#include <string>
#include <string_view>

#include "orvane/internal/adoption/certs/errors.h"

namespace orvane::adoption::certs {

// Writes under `dir`: ssl/certs/{mqtt_brk.crt, mqtt_ext.crt, mqtt_ca.crt} and
// ssl/private/{mqtt_brk.key, mqtt_ext.key}. The broker certificate has an
// empty subject, the device certificate the common name `device_cn`; both
// are valid for ten years from now.
void GenCerts(const std::string& ca_cert_path, const std::string& ca_key_path, std::string_view device_cn,
              const std::string& dir);

}  // namespace orvane::adoption::certs
