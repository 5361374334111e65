#pragma once

// The cloud side of the backup API: the state of the family cloud storage
// account (subscription, retention plan and usage, every failure folded
// into a status so that the client can always show one), the cloud tasks
// of this console's tenants and their import. These are the pieces that
// need no request: the status folding and the import error classes.
//
//   status = CloudErrorStatus(&e);             // "server_error" or "unreachable"
//   auto [code, msg] = ClassifyImportError(e);  // 409 "task already imported", ...

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace sundrel::api::m365backupapi {

// The usage shown when the cloud has no usage record of this console yet.
inline constexpr std::int64_t kPlaceholderCloudCapacity = 1099511627776;

// "server_error" for the account API's server error or host conflict
// anywhere in the chain; "unreachable" for every other error and for none.
std::string CloudErrorStatus(const std::exception* e);
// As CloudErrorStatus, and "server_error" also for the unauthorized error
// (a refused device after its renewal).
std::string CloudCredsErrorStatus(const std::exception* e);

struct ImportErrorClass {
  int status = 500;
  std::string message;
};
// First match wins: the request error 400, an imported task that exists
// 409, a tenant without application 404, a cloud storage answer below 500
// (not 429) 502 "cloud storage error", any other cloud storage failure or
// one that reached no store 502 "cloud storage temporarily unavailable",
// the rest 500 "import failed".
ImportErrorClass ClassifyImportError(const std::exception& e);

// The client notification of a user's cloud restore status ("idle",
// "in_progress", "successful", "cancelled"; anything else is a failure).
std::string RestoreNCSEventType(std::string_view status);

}  // namespace sundrel::api::m365backupapi
