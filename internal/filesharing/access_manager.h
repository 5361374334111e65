#pragma once

// Access tokens of share links. A guest proves once that it may use a link
// (public, password, directory login, or an earlier access token) and gets a
// signed token bound to the link's token and to the moment of the link's last
// change: any write of the link row ends every token issued before it.
// Issuing is rate-limited per link.
//
//   auto tokens = AccessManager::New(config::Section("fileSharing.accessToken", raw), log, links);
//   std::string jwt = tokens->Issue(link_token, user, password, remember_me);
//   tokens->Validate(link_token, jwt);  // throws when it may not be used now
//
// Error contract (vask::errors::Error, tested by code): kErrTooManyRequests
// (kind unavailable) when the link's bucket is empty; kErrInvalidAccessToken
// (kind forbidden) for any fault of an access token; kErrFileSharingNotFound
// (kind not found) for a link that no longer exists, has expired or is
// revoked; kErrInternal when signing fails; the share-link manager's own
// errors pass through unchanged. No token or password is ever logged.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/filesharing/errors.h"
#include "internal/model/file_sharing.h"
#include "pkg/auth/service.h"
#include "vask/config/section.h"
#include "vask/logger/logger.h"
#include "vask/observer/hooks/hooks.h"

namespace sundrel::filesharing {

inline constexpr std::string_view kAccessTokenSubject = "FileSharing";
inline constexpr std::string_view kAccessTokenIssuer = "sundrel";

// A guest's credentials.
struct Challenge {
  std::string username;
  std::string password;
};

// A caller's own condition on a link; false refuses the access with
// kErrAccessCheckFailed.
using AccessCheckFunc = std::function<bool(const model::FileSharing&)>;

// The share-link manager as the access tokens use it.
class LinkAccess {
 public:
  virtual ~LinkAccess() = default;
  // Checks the link's conditions and the challenge under the link's row lock
  // and counts the access; the link as it is afterwards.
  virtual std::shared_ptr<model::FileSharing> VerifyAndAccess(const std::string& token, const Challenge& challenge,
                                                              const std::vector<AccessCheckFunc>& checks) = 0;
  // The same without credentials.
  virtual std::shared_ptr<model::FileSharing> Access(const std::string& token,
                                                     const std::vector<AccessCheckFunc>& checks) = 0;
  virtual model::FileSharingWithResource GetFileSharingPublic(const std::string& token, const std::string& sub_path,
                                                              bool with_resource) = 0;
  // The id text of the link with that token, "" when there is none or it
  // cannot be told; never throws. Logs name links by id, never by token.
  virtual std::string LinkIDByToken(const std::string& token) {
    (void)token;
    return "";
  }
  // Called with each link deleted singly, and after all links were deleted,
  // until the returned handle goes.
  virtual vask::observer::hooks::Handle AddDeleteHook(std::function<void(const model::FileSharing&)> hook) = 0;
  virtual vask::observer::hooks::Handle AddDeleteAllHook(std::function<void()> hook) = 0;
};

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// One token bucket per link token: full at `bucket` tokens, one more every
// `every`. Buckets live only for links that exist (the manager drops the
// bucket of a token that names none), and a bucket that is idle and full
// again is dropped, since a new one would be the same.
class LinkLimiter {
 public:
  LinkLimiter(std::chrono::nanoseconds every, int bucket, SteadyClock now = {});

  bool Allow(const std::string& token);
  void DeleteKey(const std::string& token);
  void DeleteAll();
  std::size_t Size() const;

 private:
  struct Bucket {
    double tokens;
    std::chrono::steady_clock::time_point at;
  };
  std::chrono::steady_clock::time_point Now() const;
  void Refill(Bucket& b, std::chrono::steady_clock::time_point now) const;
  void DropFull(std::chrono::steady_clock::time_point now);

  const std::chrono::nanoseconds every_;
  const int bucket_;
  SteadyClock now_;
  mutable std::mutex mu_;
  std::map<std::string, Bucket, std::less<>> buckets_;
  std::chrono::steady_clock::time_point last_sweep_{};
  std::size_t sweep_at_size_;
};

class AccessManager {
 public:
  struct Options {
    SteadyClock now;  // the limiter's clock
  };

  // Reads the section ("expiration", "longExpiration", "rate" {"every",
  // "bucket"}, "publicKey", "privateKey"), makes the key pair on first start
  // and builds the token service; registers the delete hooks that drop
  // buckets. A failure is logged and thrown: start-up then goes on without
  // access tokens.
  static std::unique_ptr<AccessManager> New(const vask::config::Section& section, vask::logger::Logger logger,
                                            std::shared_ptr<LinkAccess> links, Options options = {});

  std::string Issue(const std::string& link_token, const std::string& username, const std::string& password,
                    bool remember_me);
  // A new token for an earlier one of the same link, issued after the link's
  // last change; it keeps the earlier token's expiry.
  std::string IssueByAccessToken(const std::string& link_token, const std::string& old_token);
  // Returns when the access token may be used for the link now.
  void Validate(const std::string& link_token, const std::string& access_token);

  const LinkLimiter& Limiter() const { return *limiter_; }

 private:
  AccessManager(vask::logger::Logger logger, std::chrono::nanoseconds exp, std::chrono::nanoseconds long_exp,
                std::shared_ptr<auth::Service> jwt, std::shared_ptr<LinkAccess> links,
                std::shared_ptr<LinkLimiter> limiter, vask::observer::hooks::Handle link_hooks);

  void Allow(const std::string& link_token);
  // The checked claims of a token issued for this link, or none.
  std::optional<nlohmann::json> CheckedClaims(const std::string& link_token, const std::string& access_token);
  std::string Sign(const model::FileSharing& link, std::chrono::nanoseconds ttl, const nlohmann::json* exp);

  vask::logger::Logger logger_;
  const std::chrono::nanoseconds exp_;
  const std::chrono::nanoseconds long_exp_;
  std::shared_ptr<auth::Service> jwt_;
  std::shared_ptr<LinkAccess> links_;
  std::shared_ptr<LinkLimiter> limiter_;
  // The links' delete hooks that drop buckets; last, so they go first.
  vask::observer::hooks::Handle link_hooks_;
};

}  // namespace sundrel::filesharing
