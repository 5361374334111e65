/*
 * Finds a domain's LDAP servers through DNS, works out this host's own address on the way to the
 * first of them, and reads the workgroup and the users' logon names over LDAP. Both LDAP readers
 * go through DialLDAP, which takes a place in the shared LDAPLimit, opens the connection, lends it
 * to a callback and closes it again; the callback binds before it searches. The logon names come
 * from two threads joined by a bounded queue: one pages through the directory listing, the other
 * looks up each DN.
 */
#include "internal/userservice/ad/lookups.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <lber.h>
#include <ldap.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "internal/remotebackup/bounded_queue.h"
#include "internal/userservice/ad/dn.h"
#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace sundrel::userservice::ad {

namespace errors = vask::errors;
using Clock = std::chrono::steady_clock;

// Takes a free place, or returns false when the timeout passes or the context ends while none is
// free. Each success needs one Release.
bool LDAPLimit::Acquire(const vask::ctx::Context& ctx, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  std::unique_lock lock(mu_);
  while (free_ <= 0) {
    if (ctx.Done() || Clock::now() >= until) return false;
    // Release is what notifies cv_, not the end of the context, so the wait is cut into 50 ms
    // slices to notice a cancellation.
    cv_.wait_until(lock, std::min(until, Clock::now() + std::chrono::milliseconds(50)));
  }
  --free_;
  return true;
}

void LDAPLimit::Release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  cv_.notify_one();
}

// Writes the characters with a meaning in an LDAP filter as a backslash and two hex digits, so
// that a value cannot change the filter's structure: a*(b) becomes a\2a\28b\29.
std::string EscapeFilterValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '*': out += "\\2a"; break;
      case '(': out += "\\28"; break;
      case ')': out += "\\29"; break;
      case '\\': out += "\\5c"; break;
      case '\0': out += "\\00"; break;
      default: out += c;
    }
  }
  return out;
}

// Sorts by priority, lowest first, and shuffles each group of equal priority by weight, so that
// callers taking the first record spread over the servers.
std::vector<SRVRecord> OrderSRV(std::vector<SRVRecord> records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const SRVRecord& a, const SRVRecord& b) { return a.priority < b.priority; });
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::vector<SRVRecord> out;
  for (size_t i = 0; i < records.size();) {
    size_t j = i;
    while (j < records.size() && records[j].priority == records[i].priority) ++j;
    // Zero weights first, as RFC 2782 orders them before the running sums.
    std::vector<SRVRecord> group(records.begin() + i, records.begin() + j);
    // The erase below keeps the order too, so zero weights stay in front; while other records
    // carry weight, only a draw of 0 picks one of them.
    std::stable_partition(group.begin(), group.end(), [](const SRVRecord& r) { return r.weight == 0; });
    while (!group.empty()) {
      std::uint64_t total = 0;
      for (const auto& r : group) total += r.weight;
      size_t pick = 0;
      if (total > 0) {
        // Both ends are included. With weights 0, 10 and 30 the total is 40: a draw of 0 takes the
        // first record, 1 to 10 the second, 11 to 40 the third.
        const std::uint64_t n = std::uniform_int_distribution<std::uint64_t>(0, total)(rng);
        std::uint64_t sum = 0;
        for (size_t k = 0; k < group.size(); ++k) {
          sum += group[k].weight;
          if (sum >= n) {
            pick = k;
            break;
          }
        }
      }
      out.push_back(group[pick]);
      group.erase(group.begin() + static_cast<std::ptrdiff_t>(pick));
    }
    i = j;
  }
  return out;
}

std::string JoinHostPort(std::string_view host, std::int64_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Asks DNS for the domain's LDAP servers and returns them in the order to try. A missing name or
// one without SRV records gives an empty list; another resolver failure throws.
std::vector<SRVRecord> LookupLDAPService(std::string_view domain, std::chrono::milliseconds timeout) {
  const std::string name = fmt::format("_ldap._tcp.{}", domain);
  struct __res_state st {};
  if (res_ninit(&st) != 0) throw errors::Unavailable("resolver initialisation failed");
  // One try per name server, the timeout shared among them.
  const int seconds = std::max<int>(1, static_cast<int>(timeout.count() / 1000));
  st.retry = 1;
  // Whole seconds per server: 10 s over three name servers gives 3 s each. The result never drops
  // below 1 s, even for a shorter timeout.
  st.retrans = std::max(1, seconds / std::max(1, st.nscount));
  std::vector<unsigned char> answer(65536);
  const int n = res_nquery(&st, name.c_str(), ns_c_in, ns_t_srv, answer.data(), static_cast<int>(answer.size()));
  const int herr = st.res_h_errno;
  res_nclose(&st);
  if (n < 0) {
    if (herr == HOST_NOT_FOUND || herr == NO_DATA) return {};
    throw errors::Unavailable(fmt::format("lookup {}: {}", name, hstrerror(herr)));
  }
  ns_msg msg;
  if (ns_initparse(answer.data(), n, &msg) < 0) throw errors::Invalid(fmt::format("lookup {}: bad answer", name));
  std::vector<SRVRecord> out;
  for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_an, i, &rr) < 0) continue;
    // Priority, weight and port take two bytes each and the target at least one, so a shorter
    // record cannot be read.
    if (ns_rr_type(rr) != ns_t_srv || ns_rr_rdlen(rr) < 7) continue;
    const unsigned char* rd = ns_rr_rdata(rr);
    SRVRecord r;
    r.priority = ns_get16(rd);
    r.weight = ns_get16(rd + 2);
    r.port = ns_get16(rd + 4);
    char target[NS_MAXDNAME];
    // The target may be compressed, pointing back into the message, so dn_expand needs the bounds
    // of the whole answer and not just the record's data.
    if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), rd + 6, target, sizeof target) < 0) continue;
    r.target = target;
    out.push_back(std::move(r));
  }
  return OrderSRV(std::move(out));
}

namespace {

// A TCP connection to host:port within the deadline; the socket or throws.
int ConnectTCP(const std::string& host, std::uint16_t port, Clock::time_point deadline, const vask::ctx::Context& ctx) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    throw errors::Unavailable(fmt::format("dial tcp {}: {}", JoinHostPort(host, port), gai_strerror(rc)));
  }
  std::string last = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || ctx.Done()) {
          errno = ETIMEDOUT;
          rc = -1;
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        // Polls for at most 100 ms at a time, so a cancelled context is seen soon; a poll that
        // times out or is interrupted just goes round again.
        const int pr = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
        if (pr > 0) {
          // Writability only says that the attempt has ended; SO_ERROR tells how, and goes into
          // errno for the message below.
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          errno = err;
          rc = err == 0 ? 0 : -1;
          break;
        }
      }
    }
    if (rc == 0) {
      ::freeaddrinfo(res);
      return fd;
    }
    // Taken before close, which may overwrite errno; the next address is tried with whatever is
    // left of the shared deadline.
    last = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  throw errors::Unavailable(fmt::format("dial tcp {}: {}", JoinHostPort(host, port), last));
}

}  // namespace

// Returns the local address the kernel picks for a TCP connection to the domain's first LDAP
// server, which matters on a host with several interfaces. *dns_failed, if given, is true only
// when the SRV lookup failed or found nothing; a failed connection leaves it false.
std::string GetSelfIP(const vask::ctx::Context& ctx, std::string_view domain, bool* dns_failed,
                      const LookupOptions& options) {
  const auto deadline = Clock::now() + options.timeout;
  if (dns_failed) *dns_failed = false;
  std::vector<SRVRecord> records;
  try {
    records = LookupLDAPService(domain, options.timeout);
  } catch (const std::exception& e) {
    if (dns_failed) *dns_failed = true;
    throw errors::Wrapf(e, "lookup ldap service of domain {}", domain);
  }
  if (records.empty()) {
    if (dns_failed) *dns_failed = true;
    throw errors::Newf(errors::Kind::kNotFound, "SRV record of domain {} is empty", domain);
  }
  std::string target = records.front().target;
  if (!target.empty() && target.back() == '.') target.pop_back();
  int fd = -1;
  try {
    fd = ConnectTCP(target, records.front().port, deadline, ctx);
  } catch (const std::exception& e) {
    throw errors::Wrapf(e, "query host IP");
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  const int rc = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  ::close(fd);
  char buf[INET6_ADDRSTRLEN] = {};
  const void* addr = local.ss_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr)
                                                  : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr);
  if (rc != 0 || ::inet_ntop(local.ss_family, addr, buf, sizeof buf) == nullptr) {
    throw errors::Internal(fmt::format("parse host IP: {}", std::strerror(errno)));
  }
  return buf;
}

namespace {

LDAP* Handle(void* p) { return static_cast<LDAP*>(p); }

timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

std::string LDAPErrorText(LDAP* ld, int rc) {
  std::string text = ldap_err2string(rc);
  char* diag = nullptr;
  if (ld != nullptr && ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS && diag != nullptr) {
    if (*diag != '\0') text += fmt::format(" ({})", diag);
    ldap_memfree(diag);
  }
  return fmt::format("LDAP Result Code {}: {}", rc, text);
}

}  // namespace

void LDAPConn::Bind(const std::string& dn, const std::string& password) {
  // A simple bind with a DN and an empty password counts in LDAP as unauthenticated, and a server
  // may answer it with success, so it is refused before it is sent.
  if (password.empty()) throw errors::Invalid("empty password not allowed by the client");
  berval cred;
  cred.bv_val = const_cast<char*>(password.data());
  cred.bv_len = password.size();
  const int rc = ldap_sasl_bind_s(Handle(ld_), dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
  if (rc == LDAP_SERVER_DOWN) closing_ = true;
  if (rc != LDAP_SUCCESS) throw errors::Error(errors::Kind::kUnauthorized, LDAPErrorText(Handle(ld_), rc));
}

// A base that does not exist gives an empty list rather than an error, so callers must handle an
// empty result.
std::vector<LDAPEntry> LDAPConn::Search(const std::string& base, Scope scope, const std::string& filter,
                                        const std::vector<std::string>& attributes) {
  LDAP* ld = Handle(ld_);
  std::vector<char*> attrs;
  for (const auto& a : attributes) attrs.push_back(const_cast<char*>(a.c_str()));
  attrs.push_back(nullptr);
  timeval tv = ToTimeval(timeout_);
  LDAPMessage* res = nullptr;
  const int rc = ldap_search_ext_s(ld, base.c_str(), scope == Scope::kBase ? LDAP_SCOPE_BASE : LDAP_SCOPE_SUBTREE,
                                   filter.c_str(), attrs.data(), 0, nullptr, nullptr, &tv,
                                   0 /* no size limit */, &res);
  if (rc != LDAP_SUCCESS) {
    // A failed search can still hand back a message, which is the caller's to free.
    if (res != nullptr) ldap_msgfree(res);
    if (rc == LDAP_SERVER_DOWN) closing_ = true;
    if (rc == LDAP_NO_SUCH_OBJECT) return {};
    throw errors::Error(errors::Kind::kUnavailable, LDAPErrorText(ld, rc));
  }
  std::vector<LDAPEntry> out;
  for (LDAPMessage* e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
    LDAPEntry entry;
    if (char* dn = ldap_get_dn(ld, e)) {
      entry.dn = dn;
      ldap_memfree(dn);
    }
    BerElement* ber = nullptr;
    for (char* a = ldap_first_attribute(ld, e, &ber); a != nullptr; a = ldap_next_attribute(ld, e, ber)) {
      std::vector<std::string> values;
      if (berval** vals = ldap_get_values_len(ld, e, a)) {
        for (int i = 0; vals[i] != nullptr; ++i) values.emplace_back(vals[i]->bv_val, vals[i]->bv_len);
        ldap_value_free_len(vals);
      }
      entry.attributes.emplace_back(a, std::move(values));
      ldap_memfree(a);
    }
    // The 0 leaves the buffer alone, as it belongs to the message that ldap_msgfree releases
    // below.
    if (ber != nullptr) ber_free(ber, 0);
    out.push_back(std::move(entry));
  }
  ldap_msgfree(res);
  return out;
}

// Opens a connection, hands it to work and closes it when work returns or throws; an exception
// from work goes on to the caller. The LDAPConn must not be kept after work ends, since its handle
// is gone by then. One place of the limit is held all the while.
void DialLDAP(const vask::ctx::Context& ctx, const nlpgo::ADConfig& cfg, LDAPLimit& limit,
              const vask::logger::Logger& logger, const std::function<void(LDAPConn&)>& work,
              const LookupOptions& options) {
  if (!limit.Acquire(ctx, options.timeout)) {
    throw errors::Unavailable(ctx.Done() ? "ldap conn limit: context canceled" : "ldap conn limit: context deadline exceeded");
  }
  struct Place {
    LDAPLimit& l;
    ~Place() { l.Release(); }
  } place{limit};

  const std::string uri = fmt::format("{}://{}", cfg.ssl ? "ldaps" : "ldap", JoinHostPort(cfg.host, cfg.port));
  LDAP* ld = nullptr;
  if (const int rc = ldap_initialize(&ld, uri.c_str()); rc != LDAP_SUCCESS) {
    throw errors::Invalid(fmt::format("ldap conn dial: {}", ldap_err2string(rc)));
  }
  // Declared after place and so destroyed before it: the connection is closed before its place
  // goes to the next caller.
  struct Unbind {
    LDAP*& ld;
    const vask::logger::Logger& logger;
    ~Unbind() {
      if (ld == nullptr) return;
      if (const int rc = ldap_unbind_ext_s(ld, nullptr, nullptr); rc != LDAP_SUCCESS && rc != LDAP_SERVER_DOWN) {
        logger.Warnf("failed to close ldap connection: {}", ldap_err2string(rc));
      }
    }
  } unbind{ld, logger};

  const int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  // Otherwise the library would follow a server's referrals to other hosts by itself.
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  timeval tv = ToTimeval(options.timeout);
  ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
  ldap_set_option(ld, LDAP_OPT_TIMEOUT, &tv);
  if (cfg.ssl) {
    // The server must show a certificate of a trusted authority that names
    // `host`; the library checks the name against the URI's host.
    const int demand = LDAP_OPT_X_TLS_DEMAND;
    ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, options.ca_file.c_str());
    const int zero = 0;
    // Has to come last: the new TLS context is built from the options set so far.
    ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &zero);
  }
  if (ctx.Done()) throw errors::Error(errors::Kind::kCanceled, "ldap conn dial: context canceled");
  if (const int rc = ldap_connect(ld); rc != LDAP_SUCCESS) {
    throw errors::Unavailable(fmt::format("ldap conn dial: {}", LDAPErrorText(ld, rc)));
  }
  LDAPConn conn(ld, options.timeout);
  work(conn);
}

// Reads the domain's NetBIOS name from the AD configuration partition, whose DN is built from the
// root: for DC=example,DC=com the search starts at CN=Configuration,DC=example,DC=com. Without a
// match it throws NotFound.
std::string GetWorkgroupValue(const vask::ctx::Context& ctx, std::string_view domain, const nlpgo::ADConfig& cfg,
                              LDAPLimit& limit, const vask::logger::Logger& logger, const LookupOptions& options) {
  std::vector<DNAttribute> root;
  try {
    root = ParseDN(cfg.root_dn);
  } catch (const std::exception& e) {
    throw errors::Wrapf(e, "parse dn");
  }
  std::string base = "CN=Configuration";
  for (const auto& a : root) base += fmt::format(",{}={}", a.type, EscapeDNValue(a.value));
  std::string workgroup;
  DialLDAP(ctx, cfg, limit, logger, [&](LDAPConn& conn) {
    try {
      conn.Bind(cfg.bind_dn, cfg.bind_password);
    } catch (const std::exception& e) {
      throw errors::Wrapf(e, "ldap bind");
    }
    std::vector<LDAPEntry> entries;
    try {
      entries = conn.Search(base, LDAPConn::Scope::kSubtree,
                            fmt::format("(&(dnsRoot={})(netbiosname=*))", EscapeFilterValue(domain)), {"netbiosname"});
    } catch (const std::exception& e) {
      logger.Errorf("failed to get AD workgroup value: ldap search: {}", e.what());
      throw errors::Wrapf(e, "ldap search");
    }
    if (entries.empty()) throw errors::NotFound("ldap search: empty result");
    for (const auto& [name, values] : entries.front().attributes) {
      // Attribute names ignore case in LDAP, and the server may spell this one its own way.
      if (vask::strings::ToLowerAscii(name) == "netbiosname" && !values.empty()) {
        workgroup = values.front();
        return;
      }
    }
    throw errors::NotFound("ldap search: empty attribute");
  }, options);
  return workgroup;
}

namespace {

struct ADUserEntry {
  model::Uuid id;
  std::string dn;
};

}  // namespace

// Users without a DN, or with an id that does not parse, are skipped. An error on either thread is
// kept and thrown only after the producer has been joined.
std::map<model::Uuid, std::string> GetAllADLogonNamesFromAD(const vask::ctx::Context& ctx,
                                                            const nlpgo::ADConfig& cfg, LDAPLimit& limit,
                                                            const vask::logger::Logger& logger,
                                                            const ADUsersPageFn& pages,
                                                            const LookupOptions& options) {
  constexpr int kPageSize = 50;
  // Between the directory listing and the LDAP searches; closed by the
  // producer when the listing ends and by the consumer when it stops.
  remotebackup::BoundedQueue<ADUserEntry> queue(kPageSize);
  std::stop_source producer_stop;
  const auto producer_ctx = ctx.WithStopToken(producer_stop.get_token());
  std::optional<errors::Error> producer_error;
  std::thread producer([&] {
    try {
      std::int64_t received = 0;
      for (int page = 1;; ++page) {
        if (producer_stop.stop_requested() || ctx.Done()) break;
        nlpgo::ADUsersPage p;
        try {
          p = pages(producer_ctx, page, kPageSize);
        } catch (const std::exception& e) {
          producer_error = errors::Wrapf(e, "get AD users from nlp");
          break;
        }
        if (p.users.empty()) break;
        // Counts the whole page, users skipped below included, to hold it against the total: with
        // 120 users, pages of 50, 50 and 20 end the loop without a fourth request.
        received += static_cast<std::int64_t>(p.users.size());
        bool cancelled = false;
        for (const auto& u : p.users) {
          if (u.dn.empty()) continue;
          const auto id = model::Uuid::Parse(u.match_user_id);
          if (!id) continue;
          if (!queue.Push({*id, u.dn})) {
            cancelled = true;
            break;
          }
        }
        if (cancelled || received >= p.pagination.total) break;
      }
    } catch (...) {
      producer_error = errors::FromCurrent();
    }
    // Reached on each way out of the loop; without it the consumer would wait in Pop for entries
    // that never come.
    queue.Close();
  });

  std::map<model::Uuid, std::string> names;
  std::optional<errors::Error> consumer_error;
  try {
    DialLDAP(ctx, cfg, limit, logger, [&](LDAPConn& conn) {
      try {
        conn.Bind(cfg.bind_dn, cfg.bind_password);
      } catch (const std::exception& e) {
        throw errors::Wrapf(e, "ldap bind");
      }
      while (auto entry = queue.Pop()) {
        // A failed search only skips its user, but once the connection is lost the searches left
        // could not succeed either, so the loop gives up here.
        if (conn.Closing()) throw errors::Unavailable("ldap search: connection closed");
        if (ctx.Done()) throw errors::Error(errors::Kind::kCanceled, "ldap search: context canceled");
        std::vector<LDAPEntry> found;
        try {
          found = conn.Search(entry->dn, LDAPConn::Scope::kBase, "(objectClass=*)", {"sAMAccountName"});
        } catch (const std::exception& e) {
          logger.Errorf("failed to get AD logon name for user id {}: ldap search: {}", entry->id.String(), e.what());
          continue;
        }
        if (found.empty()) {
          logger.Errorf("failed to get AD logon name for user id {}: ldap search: account not found",
                        entry->id.String());
          continue;
        }
        for (const auto& [name, values] : found.front().attributes) {
          if (name == "sAMAccountName") {
            if (!values.empty() && !values.front().empty()) names[entry->id] = values.front();
            break;
          }
        }
      }
    }, options);
  } catch (const errors::Error& e) {
    consumer_error = e;
  } catch (...) {
    consumer_error = errors::FromCurrent();
  }
  // The stop and the closed queue release a producer that is fetching a page or waiting in Push;
  // only then can join return. After join, producer_error can be read without a lock.
  producer_stop.request_stop();
  queue.Close();
  producer.join();
  // The LDAP error goes first, because a producer stopped on its account may have failed just as a
  // consequence.
  if (consumer_error) throw *consumer_error;
  // A listing that broke off gives no names at all: SyncADAndDBUser would clear the stored names
  // of the users missing from it.
  if (producer_error) throw *producer_error;
  return names;
}

}  // namespace sundrel::userservice::ad
