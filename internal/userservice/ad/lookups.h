#pragma once

// What the console reads of the customer's domain: its own address toward
// the domain's LDAP service (DNS SRV through the system resolver), the
// domain's NetBIOS workgroup from the configuration partition, and the
// logon names (sAMAccountName) of the imported AD users. Read only; at most
// `LDAPLimit`'s places of LDAP connections at once.
//
//   LDAPLimit limit(5);
//   bool dns_failed = false;
//   std::string ip = GetSelfIP(ctx, "corp.example.com", &dns_failed);
//   std::string wg = GetWorkgroupValue(ctx, "corp.example.com", cfg, limit);

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/model/uuid/uuid.h"
#include "internal/nlpgo/client.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"

namespace sundrel::userservice::ad {

// The timeouts and trust of the lookups.
struct LookupOptions {
  std::chrono::milliseconds timeout{10000};
  // The trusted authorities of LDAP over TLS.
  std::string ca_file = "/etc/ssl/certs/ca-certificates.crt";
};

// A counting semaphore whose waits end with a timeout or the context.
class LDAPLimit {
 public:
  explicit LDAPLimit(int places) : free_(places) {}
  // False when no place came free within `timeout` or the context ended.
  bool Acquire(const vask::ctx::Context& ctx, std::chrono::milliseconds timeout);
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

// The value escaped for an LDAP filter (RFC 4515): "*", "(", ")", "\" and
// NUL become "\2a", "\28", "\29", "\5c" and "\00".
std::string EscapeFilterValue(std::string_view value);

// One SRV record.
struct SRVRecord {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::string target;
};

// The records in the order RFC 2782 gives them: by priority, and within one
// priority a weighted random choice.
std::vector<SRVRecord> OrderSRV(std::vector<SRVRecord> records);

// "host:port", or "[host]:port" when the host holds a colon.
std::string JoinHostPort(std::string_view host, std::int64_t port);

// The SRV records of "_ldap._tcp.<domain>" through the system resolver, in
// RFC 2782 order. Throws vask::errors::Error.
std::vector<SRVRecord> LookupLDAPService(std::string_view domain, std::chrono::milliseconds timeout);

// The console's own address toward the first LDAP server of the domain.
// Throws vask::errors::Error; `dns_failed` is set when the SRV lookup failed
// or found nothing.
std::string GetSelfIP(const vask::ctx::Context& ctx, std::string_view domain, bool* dns_failed,
                      const LookupOptions& options = {});

// One entry of a search: its DN and its attributes in the server's order.
struct LDAPEntry {
  std::string dn;
  std::vector<std::pair<std::string, std::vector<std::string>>> attributes;
};

// An open LDAP connection; only DialLDAP makes one.
class LDAPConn {
 public:
  enum class Scope { kBase, kSubtree };

  // A simple bind; an empty password is refused. Throws vask::errors::Error.
  void Bind(const std::string& dn, const std::string& password);
  // Aliases never dereferenced, no size limit, the time limit of the
  // options. Throws vask::errors::Error.
  std::vector<LDAPEntry> Search(const std::string& base, Scope scope, const std::string& filter,
                                const std::vector<std::string>& attributes);
  // True once the server went away.
  bool Closing() const { return closing_; }

 private:
  friend void DialLDAP(const vask::ctx::Context&, const nlpgo::ADConfig&, LDAPLimit&, const vask::logger::Logger&,
                       const std::function<void(LDAPConn&)>&, const LookupOptions&);
  LDAPConn(void* ld, std::chrono::milliseconds timeout) : ld_(ld), timeout_(timeout) {}
  void* ld_;
  std::chrono::milliseconds timeout_;
  bool closing_ = false;
};

// Takes a place of `limit`, connects to the configuration's host and port
// (over TLS, the server verified for `host` against the options'
// authorities, when `ssl` is set), runs `work` and closes the connection.
// Throws vask::errors::Error ("ldap conn limit: ...", "ldap conn dial: ...")
// or what `work` throws.
void DialLDAP(const vask::ctx::Context& ctx, const nlpgo::ADConfig& cfg, LDAPLimit& limit,
              const vask::logger::Logger& logger, const std::function<void(LDAPConn&)>& work,
              const LookupOptions& options = {});

// The domain's NetBIOS name from the configuration partition below the root
// DN. Throws vask::errors::Error.
std::string GetWorkgroupValue(const vask::ctx::Context& ctx, std::string_view domain, const nlpgo::ADConfig& cfg,
                              LDAPLimit& limit, const vask::logger::Logger& logger, const LookupOptions& options = {});

// One page of the directory's AD users: (page number from 1, page size).
using ADUsersPageFn = std::function<nlpgo::ADUsersPage(const vask::ctx::Context&, int, int)>;

// The logon names of every imported AD user matched to a console user (user
// id -> sAMAccountName). Users whose entry cannot be read are logged and
// left out. Throws vask::errors::Error.
std::map<model::Uuid, std::string> GetAllADLogonNamesFromAD(const vask::ctx::Context& ctx,
                                                            const nlpgo::ADConfig& cfg, LDAPLimit& limit,
                                                            const vask::logger::Logger& logger,
                                                            const ADUsersPageFn& pages,
                                                            const LookupOptions& options = {});

}  // namespace sundrel::userservice::ad
