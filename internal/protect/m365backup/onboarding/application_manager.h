#pragma once

// Registration of the backup's own application in a tenant's directory,
// with an administrator's delegated Graph client: the application with the
// three Graph application permissions, a self-signed certificate whose
// private key only this system holds, its service principal and the three
// role grants. A failure after the application exists deletes it again.
//
//   ApplicationManager m(client, logger);
//   auto [app, cred] = m.CreateBackupApplication(ctx);
//
// The private key never appears in a log line or an error text.

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/protect/m365backup/model/credential.h"
#include "internal/protect/msgraph/directory.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"

namespace sundrel::protect::m365backup::onboarding {

inline constexpr std::string_view kApplicationDisplayName = "Sundrel M365 Backup";
inline constexpr std::array<std::string_view, 3> kRequiredPermissions = {"Files.ReadWrite.All", "Mail.Read",
                                                                         "User.Read.All"};
// The certificate lifetimes tried in order, in days of 24 hours.
inline constexpr std::array<int, 11> kCertificateLifetimeDays = {36500, 3650, 1825, 730, 365, 180,
                                                                 90,    60,   30,   14,  7};
inline constexpr std::string_view kLifetimePolicyErrorCode = "CredentialInvalidLifetimeAsPerAppPolicy";

struct CreatedApplication {
  msgraph::Application application;
  model::CertificateData credential;
};

// The DER bytes of a self-signed certificate for `key` (an EVP_PKEY*),
// valid from an hour before now until `not_after`: "generate serial number:
// ..." or "create certificate: ...".
std::string GenerateSelfSignedCert(void* key, std::chrono::system_clock::time_point not_after);

// A time as Graph's date-time members take it, in whole seconds of UTC.
std::string GraphTime(std::chrono::system_clock::time_point t);

class ApplicationManager {
 public:
  ApplicationManager(std::shared_ptr<msgraph::Client> client, vask::logger::Logger logger);

  CreatedApplication CreateBackupApplication(const vask::ctx::Context& ctx);
  // "delete application: ..." on failure.
  void DeleteApplication(const vask::ctx::Context& ctx, const std::string& object_id);

 private:
  std::shared_ptr<msgraph::Client> client_;
  vask::logger::Logger logger_;
};

}  // namespace sundrel::protect::m365backup::onboarding
