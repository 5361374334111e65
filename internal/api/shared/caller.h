#pragma once

// The opening checks of the v1 drive routes, in their order: the storage
// gate, then the signed-in caller's user record.
//
//   if (!shared::StorageReady(c, deps_.pool_states)) return;
//   auto user = shared::SignedInUser(c, *deps_.services, deps_.log);
//   if (!user) return;  // answered

#include <functional>
#include <optional>
#include <vector>

#include "internal/api/frame/base.h"
#include "internal/model/user.h"
#include "vask/http/router/context.h"
#include "vask/logger/logger.h"

namespace sundrel::api::shared {

class Services;

// True when some pool is ready; otherwise answers 500 "storage is not ready".
bool StorageReady(vask::http::router::Context& c, const std::function<std::vector<int>()>& pool_states);

// The record of the signed-in caller. Without a caller the auth failure is
// answered; a record that cannot be read answers 403 for an access error
// and 500 otherwise. Answered cases return none.
std::optional<model::User> SignedInUser(vask::http::router::Context& c, const Services& services,
                                        const vask::logger::Logger& log);

// 403 "Forbidden" with the code E_DRIVE_NFS_ISOLATED in the v1 envelope: a
// drive in NFS isolated mode refuses its file routes.
void AnswerNFSIsolated(vask::http::router::Context& c);

}  // namespace sundrel::api::shared
