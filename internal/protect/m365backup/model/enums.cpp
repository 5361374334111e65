/*
 * Turns the backup's enumerations into text and reduces an exception to one backup error code.
 * Enumeration values outside the known set, such as a stray integer from a row, get a fallback
 * text instead of an error. The error mapping is an ordered list of tests in which the first match
 * wins, and whatever matches none becomes "internal".
 */
#include "internal/protect/m365backup/model/enums.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "internal/protect/msgraph/graph_error.h"
#include "vask/errors/codes.h"
#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::model {

std::string String(EntityType t) {
  if (t == EntityType::kUser) return "user";
  return fmt::format("unknown_{}", static_cast<int>(t));
}

std::string Plural(EntityType t) {
  if (t == EntityType::kUser) return "users";
  return fmt::format("unknown_{}", static_cast<int>(t));
}

std::string String(M365Service s) {
  switch (s) {
    case M365Service::kDrive: return "drive";
    case M365Service::kMailbox: return "mailbox";
    case M365Service::kSharepoint: return "sharepoint";
    case M365Service::kTeams: return "teams";
  }
  // Reached by integers cast to the enum without a named value: 9 gives "unknown(9)".
  return fmt::format("unknown({})", static_cast<int>(s));
}

std::string String(Status s) {
  switch (s) {
    case Status::kIdle: return "idle";
    case Status::kInProgress:
    case Status::kResumed: return "in-progress";
    case Status::kSucceeded: return "succeeded";
    case Status::kFailed: return "failed";
    case Status::kCancelled: return "cancelled";
  }
  return "unknown";
}

std::string String(RestorationStatus s) { return std::string(sundrel::model::RestorationStatusText(s)); }

bool IsAuthError(std::string_view code) {
  return code == codes::kUnauthorized || code == codes::kForbidden || code == codes::kUnauthorizedClient;
}

namespace {

// Looks for a full disk in the error's code, then in a std::system_error, then recursively in the
// nested exception. An exception without a nested one passes through rethrow_if_nested and ends in
// false, as does a nested object not derived from std::exception.
bool IsNoSpace(const std::exception& e) {
  if (vask::errors::HasCode(e, vask::errors::codes::kNoSpace)) return true;
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) {
    if (se->code() == std::errc::no_space_on_device) return true;
  }
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    return IsNoSpace(inner);
  } catch (...) {
  }
  return false;
}

}  // namespace

BackupErrorCode GetBackupErrorCode(const std::exception& e) {
  using namespace protect::msgraph;
  // Stands before the status tests because a malware answer can arrive with status 403, which
  // would otherwise be reported as "forbidden".
  if (HasErrorCode(e, {"malwareDetected"})) return std::string(codes::kMalwareDetected);
  // Both the code and the message must match: a ResourceNotFound with "Item not found" is an
  // ordinary missing item and falls through to "internal".
  if (HasErrorCode(e, {"ResourceNotFound"}) && std::string_view(e.what()).find("User's mysite not found.") !=
                                                    std::string_view::npos) {
    return std::string(codes::kUnlicensed);
  }
  if (HasLoginError(e, {"unauthorized_client"})) return std::string(codes::kUnauthorizedClient);
  if (HasStatusCode(e, {401})) return std::string(codes::kUnauthorized);
  if (HasStatusCode(e, {403})) return std::string(codes::kForbidden);
  if (HasStatusCode(e, {429})) return std::string(codes::kThrottled);
  if (IsNoSpace(e)) return std::string(codes::kStorageFull);
  return std::string(codes::kInternal);
}

}  // namespace sundrel::protect::m365backup::model
