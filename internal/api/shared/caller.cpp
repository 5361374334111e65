/*
 * Checks that write their own error answer to the context and report it by false or an empty
 * optional, so a handler that gets either must return without answering again. AnswerNFSIsolated
 * makes no check; its caller has already decided to refuse.
 */
#include "internal/api/shared/caller.h"

#include <algorithm>
#include <exception>
#include <string>

#include <boost/uuid/uuid_io.hpp>

#include "internal/api/frame/errors.h"
#include "internal/api/shared/errors.h"
#include "internal/api/shared/services.h"
#include "vask/errors/error.h"
#include "vask/http/responses/responses.h"

namespace sundrel::api::shared {

bool StorageReady(vask::http::router::Context& c, const std::function<std::vector<int>()>& pool_states) {
  std::vector<int> states;
  // An unset function leaves the list empty, which ends as not ready. One 2 among the states is
  // enough: {0, 2} passes.
  if (pool_states) states = pool_states();
  if (std::find(states.begin(), states.end(), 2) != states.end()) return true;
  c.InternalError(frame::ErrStorageNotReady());
  return false;
}

std::optional<model::User> SignedInUser(vask::http::router::Context& c, const Services& services,
                                        const vask::logger::Logger& log) {
  std::string id;
  // Kept apart from the next try block: a failure here already has its answer, while a failed
  // record read is still to be answered.
  try {
    auto [user, uuid] = frame::ParseAuthUser(c);
    id = boost::uuids::to_string(uuid);
  } catch (const std::exception&) {
    return std::nullopt;  // answered
  }
  try {
    return services.GetUserByID(id);
  } catch (const std::exception& e) {
    log.Errorf("get user err: {}", e.what());
    if (vask::errors::HasCode(e, frame::kErrAccess)) {
      c.Forbidden();
    } else {
      c.InternalError(e);
    }
    return std::nullopt;
  }
}

void AnswerNFSIsolated(vask::http::router::Context& c) {
  namespace resp = vask::http::responses;
  resp::Single out;
  out.type = std::string(resp::kSingle);
  out.err = resp::Error{"Forbidden", {}, std::map<std::string, vask::meta::Any>{{"code", std::string(kErrDriveNFSIsolated)}}};
  c.JSON(403, std::move(out));
}

}  // namespace sundrel::api::shared
