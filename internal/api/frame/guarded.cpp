/*
 * Keeps what guards read in the request's context, type-erased under one fixed key for each kind
 * of record. A getter hands out a pointer into the stored value, or null when no setter ran
 * earlier in the chain.
 */
#include "internal/api/frame/guarded.h"

#include <any>
#include <string>
#include <string_view>
#include <utility>

#include "internal/api/frame/base.h"
#include "vask/errors/error.h"

namespace sundrel::api::frame {

namespace {

constexpr std::string_view kUserKey = "sundrel.guarded.user";
constexpr std::string_view kDriveKey = "sundrel.guarded.drive";
constexpr std::string_view kLoginKey = "sundrel.guarded.login";

template <class T>
const T* Read(const vask::http::router::GroupContext& c, std::string_view key) {
  // The pointer form of any_cast gives null instead of throwing when the stored type is not
  // exactly T, so a missing key and a mismatched type look alike to callers.
  const std::any* v = c.Get(key);
  return v ? std::any_cast<T>(v) : nullptr;
}

}  // namespace

void SetGuardedUser(vask::http::router::GroupContext& c, model::NosUser user) {
  c.Set(std::string(kUserKey), std::move(user));
}
const model::NosUser* GuardedUser(const vask::http::router::GroupContext& c) {
  return Read<model::NosUser>(c, kUserKey);
}

void SetGuardedDrive(vask::http::router::GroupContext& c, drives::Drive drive) {
  c.Set(std::string(kDriveKey), std::move(drive));
}
const drives::Drive* GuardedDrive(const vask::http::router::GroupContext& c) {
  return Read<drives::Drive>(c, kDriveKey);
}

void RequireLogin(vask::http::router::GroupContext& c) {
  try {
    auto [user, id] = ParseAuthUser(c);
    // Reached only if ParseAuthUser did not throw, so an aborted route leaves no login stored.
    c.Set(std::string(kLoginKey), Login{std::move(user), id});
  } catch (const vask::errors::Error&) {
    c.Abort();  // answered 403
  }
}

const Login* FindGuardedLogin(const vask::http::router::GroupContext& c) { return Read<Login>(c, kLoginKey); }

}  // namespace sundrel::api::frame
