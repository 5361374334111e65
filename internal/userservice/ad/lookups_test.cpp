// The domain lookups against a real slapd and a real dnsmasq in the test
// sandbox.
#include "internal/userservice/ad/lookups.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "internal/userservice/ad/test_servers.h"
#include "platform/testing/sandbox_env.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::userservice::ad {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace t = testing;

TEST(LookupHelpersTest, FilterValuesAreEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"corp.example.com", "corp.example.com"},
      {"*)(objectClass=*", "\\2a\\29\\28objectClass=\\2a"},
      {"a\\b", "a\\5cb"},
      {std::string("nul\0x", 5), "nul\\00x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapeFilterValue(in), want) << in;
  EXPECT_EQ(JoinHostPort("dc1.corp", 389), "dc1.corp:389");
  EXPECT_EQ(JoinHostPort("::1", 636), "[::1]:636");
}

TEST(LookupHelpersTest, SRVRecordsByPriorityThenWeight) {
  for (int i = 0; i < 20; ++i) {
    const auto out = OrderSRV({{20, 0, 1, "c"}, {10, 0, 1, "b"}, {10, 100, 1, "a"}, {5, 0, 1, "z"}});
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].target, "z");
    EXPECT_EQ(out[3].target, "c");
  }
}

class DomainLookupTest : public platform::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (const auto why = t::Unavailable(); !why.empty()) {
      if (std::getenv("CI") != nullptr) FAIL() << why;
      GTEST_SKIP() << why;
    }
    char tmpl[] = "/tmp/adlookup-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    slapd_ = std::make_unique<t::Slapd>((dir_ / "slapd").string(), "bind-secret",
                                        std::vector<t::TestUser>{{"Alice A", "alice"}, {"Bob B", "bob"}});
    dns_ = std::make_unique<t::Dnsmasq>((dir_ / "dns").string(), t::kDCHost, slapd_->port());
    cfg_ = {.bind_dn = t::kBindDN, .host = "127.0.0.1", .port = slapd_->port(), .ssl = false,
            .root_dn = t::kRootDN, .bind_password = "bind-secret", .status = "ACTIVATED"};
    options_.timeout = 3s;
    options_.ca_file = slapd_->ca_file();
  }
  void TearDown() override {
    dns_.reset();
    slapd_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  std::string ErrorOf(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }

  fs::path dir_;
  std::unique_ptr<t::Slapd> slapd_;
  std::unique_ptr<t::Dnsmasq> dns_;
  nlpgo::ADConfig cfg_;
  LookupOptions options_;
  LDAPLimit limit_{5};
  vask::logger::testing::LogCapture log_;
};

TEST_F(DomainLookupTest, SelfIPTowardTheSRVTarget) {
  bool dns_failed = true;
  EXPECT_EQ(GetSelfIP(vask::ctx::Background(), t::kDomain, &dns_failed, options_), "127.0.0.1");
  EXPECT_FALSE(dns_failed);

  EXPECT_EQ(ErrorOf([&] { GetSelfIP(vask::ctx::Background(), "missing.example.com", &dns_failed, options_); }),
            "SRV record of domain missing.example.com is empty");
  EXPECT_TRUE(dns_failed) << "no record is a DNS failure";
}

TEST_F(DomainLookupTest, SelfIPFailsWhenTheTargetRefuses) {
  dns_.reset();
  dns_ = std::make_unique<t::Dnsmasq>((dir_ / "dns2").string(), t::kDCHost, 1);
  bool dns_failed = true;
  const auto err = ErrorOf([&] { GetSelfIP(vask::ctx::Background(), t::kDomain, &dns_failed, options_); });
  EXPECT_TRUE(err.starts_with("query host IP: ")) << err;
  EXPECT_FALSE(dns_failed);
}

TEST_F(DomainLookupTest, WorkgroupFromTheConfigurationPartition) {
  EXPECT_EQ(GetWorkgroupValue(vask::ctx::Background(), t::kDomain, cfg_, limit_, log_.Logger(), options_), "CORP");
  EXPECT_EQ(GetWorkgroupValue(vask::ctx::Background(), "other.example.com", cfg_, limit_, log_.Logger(), options_),
            "OTHER");
  // A domain that would widen the filter finds nothing.
  EXPECT_EQ(ErrorOf([&] { GetWorkgroupValue(vask::ctx::Background(), "*", cfg_, limit_, log_.Logger(), options_); }),
            "ldap search: empty result");

  auto bad = cfg_;
  bad.bind_password = "wrong";
  EXPECT_TRUE(ErrorOf([&] { GetWorkgroupValue(vask::ctx::Background(), t::kDomain, bad, limit_, log_.Logger(), options_); })
                  .starts_with("ldap bind: "));
  bad = cfg_;
  bad.root_dn = "DC=corp,,=x";
  EXPECT_TRUE(ErrorOf([&] { GetWorkgroupValue(vask::ctx::Background(), t::kDomain, bad, limit_, log_.Logger(), options_); })
                  .starts_with("parse dn: "));
  bad = cfg_;
  bad.bind_password = "";
  EXPECT_TRUE(ErrorOf([&] { GetWorkgroupValue(vask::ctx::Background(), t::kDomain, bad, limit_, log_.Logger(), options_); })
                  .starts_with("ldap bind: "))
      << "an empty password is never sent as an unauthenticated bind";
  EXPECT_FALSE(log_.Contains("bind-secret")) << "the bind password never reaches a log";
}

TEST_F(DomainLookupTest, TLSVerifiesTheServerForHost) {
  auto tls = cfg_;
  tls.ssl = true;
  tls.port = slapd_->tls_port();
  tls.host = t::kDCHost;
  EXPECT_EQ(GetWorkgroupValue(vask::ctx::Background(), t::kDomain, tls, limit_, log_.Logger(), options_), "CORP");

  tls.host = "127.0.0.1";  // the certificate names only the DC
  auto err = ErrorOf([&] { GetWorkgroupValue(vask::ctx::Background(), t::kDomain, tls, limit_, log_.Logger(), options_); });
  EXPECT_TRUE(err.starts_with("ldap conn dial: ")) << err;

  tls.host = t::kDCHost;
  auto system = options_;
  system.ca_file = "/etc/ssl/certs/ca-certificates.crt";  // does not hold the test CA
  err = ErrorOf([&] { GetWorkgroupValue(vask::ctx::Background(), t::kDomain, tls, limit_, log_.Logger(), system); });
  EXPECT_TRUE(err.starts_with("ldap conn dial: ")) << err;
}

TEST_F(DomainLookupTest, ConnectionLimitTimesOut) {
  LDAPLimit none(0);
  auto quick = options_;
  quick.timeout = 200ms;
  EXPECT_EQ(ErrorOf([&] { DialLDAP(vask::ctx::Background(), cfg_, none, log_.Logger(), [](LDAPConn&) {}, quick); }),
            "ldap conn limit: context deadline exceeded");
}

TEST_F(DomainLookupTest, LogonNamesOfTheMatchedUsers) {
  // 120 directory users in pages of 50: two with entries in AD, one without
  // a match, one whose match is not a UUID, one whose entry AD lacks.
  const auto alice = model::Uuid::NewRandom(), bob = model::Uuid::NewRandom(), ghost = model::Uuid::NewRandom();
  std::vector<nlpgo::DirectoryUser> all;
  all.push_back({t::Slapd::UserDN("Alice A"), "", alice.String()});
  all.push_back({t::Slapd::UserDN("Bob B"), "", bob.String()});
  all.push_back({t::Slapd::UserDN("Bob B"), "", ""});
  all.push_back({t::Slapd::UserDN("Bob B"), "", "not-a-uuid"});
  all.push_back({t::Slapd::UserDN("Ghost"), "", ghost.String()});
  while (all.size() < 120) all.push_back({"", "", model::Uuid::NewRandom().String()});
  std::vector<int> pages;
  auto fetch = [&](const vask::ctx::Context&, int page, int size) {
    pages.push_back(page);
    nlpgo::ADUsersPage p;
    for (size_t i = static_cast<size_t>((page - 1) * size); i < all.size() && i < static_cast<size_t>(page * size); ++i) {
      p.users.push_back(all[i]);
    }
    p.pagination = {.num = size, .page = page, .total = static_cast<std::int64_t>(all.size())};
    return p;
  };
  const auto names = GetAllADLogonNamesFromAD(vask::ctx::Background(), cfg_, limit_, log_.Logger(), fetch, options_);
  EXPECT_EQ(names, (std::map<model::Uuid, std::string>{{alice, "alice"}, {bob, "bob"}}));
  EXPECT_EQ(pages, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(log_.Contains("failed to get AD logon name for user id " + ghost.String()));
}

TEST_F(DomainLookupTest, BindFailureEndsTheFetchPromptly) {
  std::atomic<int> calls = 0;
  auto endless = [&](const vask::ctx::Context&, int page, int size) {
    ++calls;
    nlpgo::ADUsersPage p;
    for (int i = 0; i < size; ++i) p.users.push_back({t::Slapd::UserDN("Alice A"), "", model::Uuid::NewRandom().String()});
    p.pagination = {.num = size, .page = page, .total = 100000};
    return p;
  };
  auto bad = cfg_;
  bad.bind_password = "wrong";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ErrorOf([&] { GetAllADLogonNamesFromAD(vask::ctx::Background(), bad, limit_, log_.Logger(), endless, options_); })
                  .starts_with("ldap bind: "));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_LT(calls.load(), 10);
}

}  // namespace
}  // namespace sundrel::userservice::ad
