#pragma once

// The managers' v2 routes over the collected support issues:
//
//   GET    /v2/instant-support-issues       -> [{"key": "20270101T133506123Z-0a1b2c3d",
//                                               "createdAt": "2027-01-01T13:35:06.123Z",
//                                               "size": 18233, "state": "ready"}, ...]
//   DELETE /v2/instant-support-issues/:key  -> 204; 400 for a malformed key,
//                                              404 for one naming no issue,
//                                              409 while it is being collected,
//                                              503 once the manager has gone
//
// The route table puts its managers-only guard in front of both.

#include <memory>

#include "vask/http/router/group.h"
#include "vask/logger/logger.h"

namespace sundrel::instantsupport {
class Manager;
}  // namespace sundrel::instantsupport

namespace sundrel::api::instantsupportapi {

// Holds the manager without owning it: the program's owner of the manager
// decides when it goes, and the routes answer 503 after that.
class InstantSupportAPI {
 public:
  InstantSupportAPI(vask::logger::Logger log, std::weak_ptr<instantsupport::Manager> manager);
  void GetIssues(vask::http::router::GroupContext& c) const;
  void DeleteIssue(vask::http::router::GroupContext& c) const;

 private:
  vask::logger::Logger log_;
  std::weak_ptr<instantsupport::Manager> manager_;
};

// Registers both routes on `group` ("/v2/instant-support-issues"), each
// behind `guard`.
void RegisterV2InstantSupport(vask::http::router::RouteGroup& group, const vask::http::router::GroupChain& guard,
                              std::shared_ptr<const InstantSupportAPI> api);

}  // namespace sundrel::api::instantsupportapi
