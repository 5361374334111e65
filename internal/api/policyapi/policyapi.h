#pragma once

// The v1 storage-profile routes: every profile, or one by id, each with the
// users and groups it is assigned to. They only read, and answer every
// signed-in user alike.
//
//   auto policies = std::make_shared<policyapi::PolicyAPIHandler>(api.Base(), api.Deps().raw_db);
//   {"GET", "/v1/storage-profiles", [policies](Context& c) { policies->GetPolicies(c); }},
//
// A profile that cannot be read answers 500 (also one that does not exist);
// an assignment list that cannot be read is logged and answered as null.

#include <functional>
#include <memory>

#include "internal/api/frame/base.h"
#include "vask/http/router/context.h"

namespace sundrel::api::policyapi {

// The path variable of the single-profile route.
inline constexpr std::string_view kStorageProfileIDVar = "storageProfileId";

class PolicyAPIHandler {
 public:
  // `raw_db` is asked for the database handle at each request; null, or no
  // handle, fails the read.
  PolicyAPIHandler(std::shared_ptr<const frame::ApiBase> base,
                   std::function<std::shared_ptr<vask::database::DB>()> raw_db)
      : base_(std::move(base)), raw_db_(std::move(raw_db)) {}

  void GetPolicies(vask::http::router::Context& c) const;
  void GetPolicy(vask::http::router::Context& c) const;

 private:
  std::shared_ptr<const frame::ApiBase> base_;
  std::function<std::shared_ptr<vask::database::DB>()> raw_db_;
};

}  // namespace sundrel::api::policyapi
