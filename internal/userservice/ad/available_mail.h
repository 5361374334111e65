#pragma once

// The e-mail that tells AD users their domain account now reaches the
// console's drives over SMB.

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "internal/email/email.h"
#include "internal/model/user.h"
#include "internal/model/uuid/uuid.h"
#include "internal/userservice/ad/username_map.h"
#include "vask/logger/logger.h"

namespace sundrel::userservice::ad {

inline constexpr const char* kADAvailableMailType = "drive-app-ad-available";

// One "drive-app-ad-available" mail per user of `updated` (user id -> logon
// name) to the user's e-mail address, else its user e-mail address. Users
// the directory does not know, or without an address, are skipped; every
// failure is logged and the others still go out.
void SendADIntegrationEnabledEmail(const vask::logger::Logger& logger, const std::optional<JoinedDomain>& joined,
                                   const std::function<std::map<model::Uuid, model::NosUser>()>& directory_users,
                                   email::Sender& mailer, const std::map<model::Uuid, std::string>& updated);

}  // namespace sundrel::userservice::ad
