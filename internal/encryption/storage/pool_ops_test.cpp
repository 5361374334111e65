/*
 * Drives the pool operations against pools p1 and p2 on a test volume, with the drive, notice and
 * event hooks replaced by fakes. Make wires those fakes into a manager, and the tests steer them
 * through fixture members, mostly read when a hook runs. Changes and removals go on in background
 * tasks, so a test calls WaitForBackgroundTasks before it looks at the password file, the recorded
 * calls, the notices or the log. System events arrive separately and are collected with
 * Events::Wait. A few tests build PoolOps or Reporter directly.
 */
#include "internal/encryption/storage/pool_ops.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <google/protobuf/message.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/encryption/drive/errors.h"
#include "internal/encryption/storage/errors.h"
#include "internal/encryption/system/test_pool.h"
#include "internal/eventcenter/center.h"
#include "internal/shareddriveevent/event.h"
#include "pkg/auth/errors.h"
#include "pkg/sealedbox/sealedbox.h"
#include "internal/storage/model.h"
#include "vask/encoding/base64.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::encryption::storage {
namespace {

namespace fs = std::filesystem;
using system::testing::TestVolume;
using vask::errors::Error;

// Relative to the pool's service directory; PasswordExists joins the two to find the passwd file.
constexpr char kDir[] = "encryption/passwords";
constexpr char kPw[] = "secret-pw";

// The system events that reached the center: message type and content.
class Events final : public eventcenter::EventService {
 public:
  bool Initialized() const override { return true; }
  void Report(std::unique_ptr<google::protobuf::Message> m) override {
    std::lock_guard lock(mu_);
    // The package prefix is cut, so a test compares with "DriveDecryptedV1 " followed by the
    // fields. A null message is ignored.
    if (m) messages_.push_back(m->GetTypeName().substr(std::string("sundrel.sysevent.").size()) + " " +
                               m->ShortDebugString());
  }
  // Waits a little for the center's tasks to deliver `n` messages.
  std::vector<std::string> Wait(std::size_t n) {
    // At most 300 rounds of 10 ms, about 3 seconds. Running out is no error: the caller gets what
    // has arrived and checks the count itself.
    for (int i = 0; i < 300; ++i) {
      {
        // The lock is dropped before the sleep; otherwise Report could not add the messages waited
        // for.
        std::lock_guard lock(mu_);
        if (messages_.size() >= n) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mu_);
    auto out = messages_;
    // Sorted by text, so the indexes in the tests follow the type names and not the order of
    // reporting.
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> messages_;
};

// Turns each notice into one line of text, kept in the order sent, so a test can compare content
// and order at once. Flags print as true or false, as in "unlocked p1 true".
class Notices final : public PoolNotifier {
 public:
  void KeyUpdated(const model::Uuid& user, const std::string& pool, bool ok) override {
    Add(fmt::format("key {} {} {}", user.String(), pool, ok));
  }
  void AllResourcesDecrypted(const model::Uuid& user, const std::string& pool, bool ok) override {
    Add(fmt::format("all-resources {} {} {}", user.String(), pool, ok));
  }
  void EncryptionCompleted(const model::Uuid& user, const std::string& pool, const std::string& action, int s,
                           int f) override {
    Add(fmt::format("completed {} {} {} {} {}", user.String(), pool, action, s, f));
  }
  void UnlockProgress(const std::string& pool, std::int64_t t, std::int64_t u) override {
    Add(fmt::format("progress {} {} {}", pool, t, u));
  }
  void UnlockCompleted(const std::string& pool, bool ok) override { Add(fmt::format("unlocked {} {}", pool, ok)); }
  void PoolLocked(const std::string& pool) override { Add("locked " + pool); }
  std::vector<std::string> All() {
    // Notices can come from background tasks, so the list is copied under the lock.
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    sent_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> sent_;
};

// Stands in for the M365 side. By default nothing is in progress and nothing is pending; a test
// sets the public fields before the removal asks.
class M365 final : public M365EncryptionHandler {
 public:
  Disabling DisableEncryptionForPool(const vask::ctx::Context&, const std::string&) override {
    if (!in_progress) return {};
    // The value is set before the future is handed out, so waiting on it returns at once. The
    // shared state outlives this local promise.
    std::promise<std::string> p;
    p.set_value(result);
    return {true, p.get_future().share()};
  }
  bool HasPendingEncryptedData(const vask::ctx::Context&, const std::string&) override { return pending; }
  void ResumePendingMigrationsForPool(const std::string&) override {}
  bool in_progress = false;
  std::string result;
  bool pending = false;
};

// The id is random, so two drives of the same name stay distinct. Without a code the drive carries
// no error, which FailedEvents passes over.
model::EncryptionDrive Drive(const std::string& name, const std::string& code = "") {
  model::EncryptionDrive d;
  d.id = model::Uuid::NewRandom();
  d.name = name;
  d.error.code = code;
  return d;
}

// An already finished batch: get() on it does not block.
std::future<DriveBatchResult> Ready(DriveBatchResult r) {
  std::promise<DriveBatchResult> p;
  p.set_value(std::move(r));
  return p.get_future();
}

// The code of the error `fn` throws; empty when it returns.
std::string CodeOf(const std::function<void()>& fn) {
  // Only the project's Error is caught. Another exception type escapes and fails the test instead
  // of passing for "no error".
  try {
    fn();
  } catch (const Error& e) {
    return e.code();
  }
  return "";
}

// Returns standard output only, so a caller who wants error text adds 2>&1. The exit status is
// dropped, and a command that cannot be started gives an empty string.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  char buf[512];
  while (f != nullptr && std::fgets(buf, sizeof buf, f) != nullptr) out += buf;
  if (f != nullptr) ::pclose(f);
  return out;
}

// JWT parts carry no padding, so the trailing '=' signs go: the single byte "A" encodes to "QQ=="
// and comes out as "QQ".
std::string B64URL(std::string_view raw) {
  std::string s = vask::encoding::Base64Encode(raw, vask::encoding::Base64Alphabet::kURLSafe);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// The decoder gets its padding back first: "QQ" grows to "QQ==". Undecodable text gives an empty
// string, which the JSON parser then rejects.
std::string UnB64URL(std::string s) {
  while (s.size() % 4 != 0) s.push_back('=');
  return vask::encoding::Base64Decode(s, vask::encoding::Base64Alphabet::kURLSafe).value_or("");
}

// Empty parts are kept: "a.b.c" gives three parts, "a." gives "a" and an empty one, and text
// without a dot gives itself.
std::vector<std::string> Split(const std::string& token) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = token.find('.', start);
    // For the last part dot is npos, and substr cuts the oversized length down to the end of the
    // text.
    parts.push_back(token.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

class PoolOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    volume_.Pool("p1");
    volume_.Pool("p2");
    // Beside the pools, never listed as one.
    const fs::path aux = volume_.Dir() / "p1" / "aux";
    fs::create_directories(aux);
    const std::string key_file = (aux / "box.key").string();
    // The temporary stream closes at the end of the statement, so the key is on disk before its
    // mode is changed and the box is given the file.
    std::ofstream(key_file) << sealedbox::Box::GenerateKeyText();
    fs::permissions(key_file, fs::perms::owner_read | fs::perms::owner_write);
    // Built once per test and handed to each manager from Make, so a second manager works with the
    // same box as the first.
    box_ = std::make_shared<sealedbox::Box>(key_file, [] { return std::string("00:11:22:33:44:55"); });
    settings_.password_dir = kDir;
    settings_.kvstore_dir = (aux / "kv").string();
    settings_.private_key = (aux / "keys/enc.key").string();
    settings_.public_key = (aux / "keys/enc.pub").string();
    // Ten minutes, the 600 seconds the token test finds between iat and exp.
    settings_.auth_token_exp = std::chrono::minutes(10);
    settings_.cache_enable = true;
    user_.id = model::Uuid::NewRandom();
    user_.first_name = "Ann";
    user_.last_name = "Admin";
    user_.username = "ann";
    // Makes a_ bob's personal drive, which events name after its owner. b_ gets no path and goes
    // by its own name.
    a_.path_helper = model::drivepath::NewPathHelperFromMyDrive(volume_.Paths(), "bob", "/");
  }

  // The hooks capture the fixture and read its members when called, so a test may change
  // protected_ or decrypt_result_ after this. The notifier and the event center are copied here,
  // so replacing those members later does not reach an existing manager.
  std::shared_ptr<Manager> Make() {
    Deps d;
    d.service_paths = &volume_.Paths();
    d.logger = log_.Logger();
    d.kv_box = box_;
    // Pools count as provisioned unless a test lists them in unprovisioned_.
    d.pool_provisioned = [this](const std::string& id) { return !unprovisioned_.contains(id); };
    d.get_storage_pool = [](const std::string& id) {
      sundrel::storage::Pool p;
      p.id = id;
      // Shows up in the event text as "Storage Pool 2".
      p.number = 2;
      return p;
    };
    d.events = center_;
    d.is_migration_completed = [](const std::string&) { return true; };
    // Lets a test act while the manager is in the middle of locking the pool.
    d.lock_pool_drives = [this](const std::string& id) {
      if (during_lock_) during_lock_(id);
    };
    d.notifier = notices_;
    d.has_protected_drives = [this](const std::string& id) {
      // Runs before the answer is given, which puts a test's action between the start of the check
      // and the removal that follows it.
      if (during_check_) during_check_(id);
      return protected_.contains(id);
    };
    d.has_unencrypted_with_err_drives = [this](const std::string& id) { return with_err_.contains(id); };
    d.clear_all_drive_errors = [this] { ++clears_; };
    // Records the pool and the password used, names a_ as the personal and b_ as the shared drive,
    // and hands the outcome back as a future.
    d.decrypt_all_drives = [this](const std::string& pool, const std::string& pw) {
      std::lock_guard lock(mu_);
      calls_.push_back(fmt::format("decrypt {} {}", pool, pw));
      PoolDecryption dec;
      dec.storage_profile_ids = {a_.id};
      dec.shared_drive_ids = {b_.id};
      if (gate_) {
        // Turns the shared gate into the plain future the result needs; it completes once the test
        // opens the gate. The shared future is copied, so a later gate_.reset() does not disturb a
        // running wait.
        dec.result = std::async(std::launch::async, [g = *gate_] { return g.get(); });
      } else {
        dec.result = Ready(decrypt_result_);
      }
      return dec;
    };
    d.encrypt_drives = [this](const std::string& pool, const std::string& pw, const std::vector<model::Uuid>& profiles,
                              const std::vector<model::Uuid>& shared) {
      std::lock_guard lock(mu_);
      // Only the numbers of personal and shared drives are recorded: "encrypt p1 new-pw 1 1" is
      // one of each.
      calls_.push_back(fmt::format("encrypt {} {} {} {}", pool, pw, profiles.size(), shared.size()));
      DriveBatchResult r;
      // The ids are turned back into whole drives, so the events have names to show. Any id other
      // than a_'s is taken for b_.
      for (const auto& id : profiles) r.succeeded_drives.push_back(id == a_.id ? a_ : b_);
      for (const auto& id : shared) r.succeeded_drives.push_back(id == a_.id ? a_ : b_);
      return Ready(r);
    };
    d.personal_drive_owner_name = [](const model::Uuid&) -> std::string { return "Bob"; };
    d.drive_usage = [this](const std::string& path) -> std::int64_t {
      // A negative usage_ stands for a quota that cannot be read.
      if (usage_ < 0) throw std::runtime_error("quota unreadable " + path);
      return usage_;
    };
    // Replaces the waiting between retries, so retries cost no time unless a test's during_retry_
    // sleeps itself.
    d.retry.sleep = [this](std::chrono::milliseconds) {
      if (during_retry_) during_retry_();
    };
    d.password_options.master_key_iterations = 1000;
    // The password store gets this clock, which moves only when a test sets now_. Claims uses the
    // real system clock instead.
    d.password_options.now = [this] { return now_.load(); };
    return New(settings_, std::move(d));
  }

  std::shared_ptr<Manager> MakeWithPassword() {
    auto m = Make();
    m->SetupPassword(vask::ctx::Background(), "p1", kPw);
    // Set-up alone does not cache the password. Verifying it does, and without a cached password
    // UpdatePassword answers kErrAuthRequired.
    m->Passwords().VerifyPassword("p1", kPw);
    return m;
  }

  // A token signed with the manager's own private key, header and claims as given.
  std::string Sign(const nlohmann::json& header, const nlohmann::json& claims, const std::string& digest = "sha256") {
    // A JWT signature covers the encoded header and claims with the dot between them, so this
    // exact text is signed and also returned in front.
    const std::string input = B64URL(header.dump()) + "." + B64URL(claims.dump());
    const std::string data = (volume_.Dir() / "p1/aux/sign.in").string();
    const std::string sig = (volume_.Dir() / "p1/aux/sign.sig").string();
    std::ofstream(data) << input;
    // The fixture creates no key file, so a manager has to have made the key pair before this
    // runs. With an RSA key, dgst -sign gives the PKCS #1 v1.5 signature that RS256 uses, and
    // sha512 gives that of RS512.
    Shell("openssl dgst -" + digest + " -sign " + settings_.private_key + " -out " + sig + " " + data);
    // Binary mode, since the signature is raw bytes.
    std::ifstream in(sig, std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return input + "." + B64URL(raw);
  }

  // The revision is a JSON value, so a test can pass a number or malformed text where a decimal
  // string belongs.
  nlohmann::json Claims(const std::string& pool, const nlohmann::json& revision, std::int64_t exp_in = 600) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Issued ten seconds ago, so the token is already valid. With exp_in at -5 it expired five
    // seconds ago, still after it was issued.
    return {{"jti", model::Uuid::NewRandom().String()}, {"iss", "sundrel"},         {"sub", "StorageEncryption"}, {"iat", now - 10},       {"nbf", now - 10},
            {"exp", now + exp_in},      {"storagePoolID", pool},      {"passwordRevision", revision}};
  }

  // Looks at the disk and not at the manager, so neither the password cache nor the unlock set
  // affects the answer.
  bool PasswordExists(const std::string& pool) { return fs::exists(volume_.Srv(pool) + "/" + kDir + "/passwd"); }

  TestVolume volume_;
  std::shared_ptr<sealedbox::Box> box_;
  Settings settings_;
  vask::logger::testing::LogCapture log_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  // Built from events_, which therefore has to be declared before it; notices_ does not depend on
  // either.
  std::shared_ptr<eventcenter::EventCenter> center_ = std::make_shared<eventcenter::EventCenter>(events_);
  std::shared_ptr<Notices> notices_ = std::make_shared<Notices>();
  model::NosUser user_;
  std::set<std::string> unprovisioned_, protected_, with_err_;
  std::function<void(const std::string&)> during_lock_, during_check_;
  std::function<void()> during_retry_;
  std::int64_t usage_ = 0;
  int clears_ = 0;
  std::atomic<std::int64_t> now_{1'700'000'000};
  // While unset, decryptions finish at once with decrypt_result_.
  std::optional<std::shared_future<DriveBatchResult>> gate_;
  // Guards calls_, which the drive hooks fill. Tests read the list without it, after the
  // background tasks have ended or when none was started.
  std::mutex mu_;
  std::vector<std::string> calls_;
  model::EncryptionDrive a_ = Drive("a"), b_ = Drive("b");
  // Copied from a_ and b_ before SetUp gives a_ its path, so these entries have the same ids but
  // no path. They must stay declared after the two drives.
  DriveBatchResult decrypt_result_{{a_, b_}, {}};
};

// ---- set-up ----

TEST_F(PoolOpsTest, SetupIsRefusedWithoutWritingOnBadState) {
  auto m = Make();
  protected_.insert("p1");
  // Refused although p1 has no password yet: an already protected drive is enough.
  EXPECT_EQ(CodeOf([&] { m->SetupPassword(vask::ctx::Background(), "p1", kPw); }), kErrSomeDrivesProtected);
  unprovisioned_.insert("p2");
  EXPECT_EQ(CodeOf([&] { m->SetupPassword(vask::ctx::Background(), "p2", kPw); }), kErrStoragePoolNotReady);
  EXPECT_FALSE(PasswordExists("p1"));
  EXPECT_FALSE(PasswordExists("p2"));
  // Neither refusal kept the busy guard.
  protected_.clear();
  m->SetupPassword(vask::ctx::Background(), "p1", kPw);
  EXPECT_TRUE(PasswordExists("p1"));
  // The pool counts as unlocked from the moment its password is set.
  EXPECT_TRUE(m->InUnlockSet("p1"));
  EXPECT_TRUE(log_.Contains("setup password of storage pool p1 successfully"));
  // Set up, but not in the cache until the first authorisation.
  EXPECT_THROW(m->Passwords().GetPassword("p1"), Error);
  const auto info = m->GetAllPasswordInfo(vask::ctx::Background());
  std::map<std::string, bool> set;
  // A map, so the comparison does not depend on the order of the list.
  for (const auto& i : info) set[i.storage_pool_id] = i.set;
  EXPECT_EQ(set, (std::map<std::string, bool>{{"p1", true}}));  // p2 is not provisioned
}

// ---- tokens ----

TEST_F(PoolOpsTest, TokenIsRS256WithStringRevisionAndVerifiesWithOpenSSL) {
  auto m = Make();
  m->SetupPassword(vask::ctx::Background(), "p1", kPw);
  const std::string token = m->AuthByPassword("p1", kPw);
  EXPECT_NO_THROW(m->Passwords().GetPassword("p1"));  // the cache has it now
  // The token itself must not appear in the log.
  EXPECT_EQ(log_.Count(token), 0);
  const auto parts = Split(token);
  ASSERT_EQ(parts.size(), 3u);
  const auto header = nlohmann::json::parse(UnB64URL(parts[0]));
  EXPECT_EQ(header["alg"], "RS256");
  EXPECT_EQ(header["typ"], "JWT");
  const auto claims = nlohmann::json::parse(UnB64URL(parts[1]));
  EXPECT_EQ(claims["storagePoolID"], "p1");
  // The type matters: BadCredentialsAndBadTokensAreRefused shows that the same revision as a JSON
  // number is refused.
  ASSERT_TRUE(claims["passwordRevision"].is_string());
  EXPECT_EQ(claims["passwordRevision"], std::to_string(m->Passwords().GetPasswordRevision("p1")));
  EXPECT_EQ(claims["sub"], "StorageEncryption");
  EXPECT_EQ(claims["iss"], "sundrel");
  EXPECT_EQ(claims["exp"].get<std::int64_t>() - claims["iat"].get<std::int64_t>(), 600);
  const std::string data = (volume_.Dir() / "p1/aux/tok.in").string();
  const std::string sig = (volume_.Dir() / "p1/aux/tok.sig").string();
  std::ofstream(data) << parts[0] << "." << parts[1];
  std::ofstream(sig, std::ios::binary) << UnB64URL(parts[2]);
  // A check independent of the manager's own code: openssl verifies the raw signature over the
  // first two parts with the public key file. The redirection brings its error text into the
  // failure message.
  EXPECT_EQ(Shell("openssl dgst -sha256 -verify " + settings_.public_key + " -signature " + sig + " " + data + " 2>&1"),
            "Verified OK\n");
  EXPECT_NO_THROW(m->VerifyAuth("p1", token));
  try {
    // The signature and expiry are fine here, so only the pool claim can cause the refusal.
    m->VerifyAuth("p2", token);
    ADD_FAILURE() << "a token of another pool was taken";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), auth::kErrInvalidToken);
    // Has finds the mismatch code below the outer invalid-token code, and the message joins both.
    EXPECT_TRUE(e.Has(kErrPoolIDMismatch));
    EXPECT_STREQ(e.what(), "invalid token: storage pool id mismatch");
  }
}

TEST_F(PoolOpsTest, BadCredentialsAndBadTokensAreRefused) {
  auto m = Make();
  m->SetupPassword(vask::ctx::Background(), "p1", kPw);
  try {
    m->AuthByPassword("p1", "wrong");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(e.Has(kErrInvalidPassword));
    // The manager puts its own text in front, while the inner code stays findable through Has.
    EXPECT_STREQ(e.what(), "verify password err: invalid password");
  }
  EXPECT_THROW(m->AuthByEncryptionKey("p1", "not-a-key"), Error);
  const std::string rev = std::to_string(m->Passwords().GetPasswordRevision("p1"));
  const nlohmann::json rs256 = {{"alg", "RS256"}, {"typ", "JWT"}};
  struct Case {
    std::string name, token, code;
  };
  // An empty code means the token is accepted. The expired token of pool p2 answers "expired", so
  // expiry is judged before the pool. Of revisions one below and one above the current one, only
  // the lower is revoked.
  const std::vector<Case> cases = {
      {"forged by us, still fine", Sign(rs256, Claims("p1", rev)), ""},
      {"revision as a number", Sign(rs256, Claims("p1", std::stoll(rev))), std::string(auth::kErrInvalidToken)},
      {"revision not decimal", Sign(rs256, Claims("p1", "12x")), std::string(auth::kErrInvalidToken)},
      {"no pool claim", Sign(rs256, [&] {
         auto c = Claims("p1", rev);
         c.erase("storagePoolID");
         return c;
       }()),
       std::string(auth::kErrInvalidToken)},
      {"RS512, another method", Sign({{"alg", "RS512"}, {"typ", "JWT"}}, Claims("p1", rev), "sha512"),
       std::string(auth::kErrInvalidToken)},
      {"expired, of another pool", Sign(rs256, Claims("p2", rev, -5)), std::string(auth::kErrTokenExpired)},
      {"older revision", Sign(rs256, Claims("p1", std::to_string(std::stoll(rev) - 1))), std::string(kErrTokenRevoked)},
      {"newer revision", Sign(rs256, Claims("p1", std::to_string(std::stoll(rev) + 1))), ""},
      {"tampered signature", Sign(rs256, Claims("p1", rev)) + "A", std::string(auth::kErrInvalidToken)},
  };
  for (const auto& c : cases) {
    try {
      m->VerifyAuth("p1", c.token);
      // Reached only when the token was accepted, which is right just for the cases with an empty
      // code.
      EXPECT_EQ(c.code, "") << c.name;
    } catch (const Error& e) {
      // The extra test for a non-empty code makes a throw fail the cases that should be accepted.
      EXPECT_TRUE(e.Has(c.code) && !c.code.empty()) << c.name << ": " << e.what();
    }
  }
}

TEST_F(PoolOpsTest, AuthWhileThePoolIsBeingLockedFillsTheCacheButAnswersBusy) {
  auto m = Make();
  m->SetupPassword(vask::ctx::Background(), "p1", kPw);
  std::string answer;
  // Called from within the lock hook, so this authorisation meets a pool whose locking has begun
  // but not ended.
  during_lock_ = [&](const std::string&) {
    try {
      m->AuthByPassword("p1", kPw);
      answer = "token";
    } catch (const Error& e) {
      answer = e.code();
    }
  };
  // Only set-up has run, so there is no cached password for the hook to use, and it takes the
  // locking path.
  m->OnStoragePoolReady()(vask::ctx::Background(), {"p1", "", ""});  // no cached password: locks
  EXPECT_EQ(answer, kErrSystemBusy);
  EXPECT_EQ(notices_->All(), std::vector<std::string>{"locked p1"});
}

// ---- keys ----

TEST_F(PoolOpsTest, MasterKeyNeedsAnUnlockedPoolAndAKey) {
  auto m = Make();
  m->SetupPassword(vask::ctx::Background(), "p1", kPw);
  m->AuthByPassword("p1", kPw);
  // Authorising has both cached the password and made the pool's 32-byte master key available.
  EXPECT_EQ(m->GetMasterKey("p1").Get().size(), 32u);
  const std::string key = m->GetEncryptionKey("p1");
  // The exported key serves as a credential in place of the password.
  EXPECT_NO_THROW(m->AuthByEncryptionKey("p1", key));
  EXPECT_EQ(log_.Count(key), 0);
  // The pool going away takes it out of the unlocked state, so the key is refused although the
  // password still exists.
  m->OnStoragePoolNotReady()(vask::ctx::Background(), {"p1"});
  EXPECT_EQ(CodeOf([&] { m->GetMasterKey("p1"); }), kErrStorageLocked);
  EXPECT_TRUE(m->IsStoragePoolUnlocked("p2"));  // no password: counts as unlocked
  // Passes the lock check, as the line above shows, and fails only because no key was ever made.
  EXPECT_EQ(CodeOf([&] { m->GetMasterKey("p2"); }), kErrMasterKeyNotFound);
}

// ---- change ----

TEST_F(PoolOpsTest, ChangeStoresTheNewPasswordRevokesOldTokensAndReportsTheReEncryption) {
  auto m = MakeWithPassword();
  const std::string old_token = m->AuthByPassword("p1", kPw);
  // Copied into a string, because the wiped holder is a temporary that ends with this statement.
  const std::string master = m->GetMasterKey("p1").Get();
  m->UpdatePassword(vask::ctx::Background(), user_, "p1", "new-pw");
  // UpdatePassword returns while the re-encryption is still going on; without the wait the checks
  // below would race with it.
  m->WaitForBackgroundTasks();
  EXPECT_EQ(m->Passwords().GetPassword("p1").Get(), "new-pw");
  // The change replaces the password but keeps the master key.
  EXPECT_EQ(m->GetMasterKey("p1").Get(), master);
  EXPECT_THROW(m->Passwords().VerifyPassword("p1", kPw), Error);
  EXPECT_EQ(CodeOf([&] { m->VerifyAuth("p1", old_token); }), kErrTokenRevoked);
  EXPECT_NO_THROW(m->VerifyAuth("p1", m->AuthByPassword("p1", "new-pw")));
  // Decryption uses the old password and encryption the new one, so the order of the two calls
  // matters.
  EXPECT_EQ(calls_, (std::vector<std::string>{"decrypt p1 secret-pw", "encrypt p1 new-pw 1 1"}));
  const std::string u = user_.id.String();
  // The key notice goes out before the batch notice; "2 0" is two drives encrypted and none
  // failed.
  EXPECT_EQ(notices_->All(), (std::vector<std::string>{"key " + u + " p1 true", "completed " + u + " p1 encrypt 2 0"}));
  const auto ev = events_->Wait(2);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].rfind("DriveEncryptedMultipleV1 ", 0), 0u) << ev[0];
  // The debug text of a protobuf message escapes the apostrophe, hence the backslash in the
  // expected name.
  EXPECT_NE(ev[0].find("Bob\\'s Drive and b\""), std::string::npos) << ev[0];
  EXPECT_EQ(ev[1].rfind("EncryptionKeyUpdatedV1 ", 0), 0u) << ev[1];
  EXPECT_NE(ev[1].find("storagePool: \"Storage Pool 2\""), std::string::npos) << ev[1];
  // The busy guard is free again.
  EXPECT_NO_THROW(m->SetupPassword(vask::ctx::Background(), "p2", kPw));
}

TEST_F(PoolOpsTest, RestartWithCacheAfterAChangeRestoresThePool) {
  {
    // The inner scope destroys the first manager before the second one opens the same files.
    auto m = MakeWithPassword();
    m->UpdatePassword(vask::ctx::Background(), user_, "p1", "new-pw");
    m->WaitForBackgroundTasks();
    m->OnShutdown();
  }
  auto m = Make();
  // No password is entered after the restart; Init brings back the unlock state and the new
  // password from what the first manager left.
  m->Init();
  EXPECT_TRUE(m->InUnlockSet("p1"));
  EXPECT_EQ(m->Passwords().GetPassword("p1").Get(), "new-pw");
  EXPECT_EQ(m->GetMasterKey("p1").Get().size(), 32u);
}

TEST_F(PoolOpsTest, PartlyFailedDecryptionKeepsThePasswordAndEncryptsTheDecryptedDrivesAgain) {
  auto m = MakeWithPassword();
  decrypt_result_ = {{a_}, {Drive("b", "E_OTHER")}};
  // Drive made a random id, so it is replaced by b_'s. The failed entry then matches the shared
  // drive that the decryption listed.
  decrypt_result_.failed_drives[0].id = b_.id;
  m->UpdatePassword(vask::ctx::Background(), user_, "p1", "new-pw");
  m->WaitForBackgroundTasks();
  EXPECT_NO_THROW(m->Passwords().VerifyPassword("p1", kPw));
  // Only a_ was decrypted, so only a_ is encrypted again, and with the old password, which is
  // still in force.
  EXPECT_EQ(calls_, (std::vector<std::string>{"decrypt p1 secret-pw", "encrypt p1 secret-pw 1 0"}));
  const std::string u = user_.id.String();
  EXPECT_EQ(notices_->All(), (std::vector<std::string>{"key " + u + " p1 false", "completed " + u + " p1 encrypt 1 0"}));
  // One succeeded and one failed drive make up the "1 of 2".
  EXPECT_TRUE(log_.Contains("update password: failed to decrypt all drives of storage pool p1: 1 of 2 drives have failed"));
}

TEST_F(PoolOpsTest, ChangeOfALockedPoolFailsAtOnceAndFreesTheGuard) {
  auto m = Make();
  m->SetupPassword(vask::ctx::Background(), "p1", kPw);
  // The second round shows that the guard was freed: had the first refusal kept it, the answer
  // would be "busy" and not "auth required".
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(CodeOf([&] { m->UpdatePassword(vask::ctx::Background(), user_, "p1", "new-pw"); }), kErrAuthRequired);
  }
  EXPECT_TRUE(calls_.empty());
  // Unlocked, but a new password the store cannot take: nothing decrypted.
  m->AuthByPassword("p1", kPw);
  // The length is checked before any drive is touched, as the empty call list below confirms.
  EXPECT_EQ(CodeOf([&] { m->UpdatePassword(vask::ctx::Background(), user_, "p1", std::string(73, 'x')); }),
            kErrPasswordTooLong);
  EXPECT_TRUE(calls_.empty());
}

// ---- removal ----

TEST_F(PoolOpsTest, RemovalDecryptsEverythingAndRemovesThePassword) {
  auto m = MakeWithPassword();
  m->DeletePassword(vask::ctx::Background(), user_, "p1");
  m->WaitForBackgroundTasks();
  EXPECT_FALSE(PasswordExists("p1"));
  // Asked through the manager as well as on disk, so a stale answer from memory would show.
  EXPECT_FALSE(m->IsPasswordSet(vask::ctx::Background(), "p1"));
  // Stored drive errors are cleared once, as part of the successful removal.
  EXPECT_EQ(clears_, 1);
  // The whole list is compared, so no further notice, such as a batch notice, may be sent.
  EXPECT_EQ(notices_->All(), std::vector<std::string>{"all-resources " + user_.id.String() + " p1 true"});
  const auto ev = events_->Wait(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].rfind("DriveEncryptionDisabledV1 ", 0), 0u) << ev[0];
  EXPECT_NE(ev[0].find("user: \"Ann Admin\""), std::string::npos) << ev[0];
}

TEST_F(PoolOpsTest, RemovalKeepsThePasswordWhileSomethingEncryptedRemains) {
  struct Case {
    std::string name;
    std::function<void(M365&)> arrange;
    // The success flag of the expected all-resources notice; empty when no notice may be sent.
    std::string notice;
  };
  const std::vector<Case> cases = {
      {"protected drive", [this](M365&) { protected_.insert("p1"); }, ""},
      {"failed encryption", [this](M365&) { with_err_.insert("p1"); }, ""},
      {"pending M365 data", [](M365& h) { h.pending = true; }, ""},
      {"M365 decryption failed",
       [](M365& h) {
         // The fake then reports a running M365 decryption that ends with the failure text "boom".
         h.in_progress = true;
         h.result = "boom";
       },
       ""},
      {"a drive failed to decrypt",
       [this](M365&) { decrypt_result_.failed_drives.push_back(Drive("c", "E_OTHER")); }, "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so what an earlier one arranged has to go first.
    protected_.clear();
    with_err_.clear();
    decrypt_result_ = {{a_, b_}, {}};
    // Has to come before Make, which copies the pointer into the manager's hooks.
    notices_ = std::make_shared<Notices>();
    // Each case leaves its password in place, so the next set-up would otherwise find the previous
    // one.
    fs::remove_all(volume_.Srv("p1") + "/" + kDir);
    auto h = std::make_shared<M365>();
    auto m = Make();
    m->SetM365EncryptionHandler(h);
    m->SetupPassword(vask::ctx::Background(), "p1", kPw);
    m->Passwords().VerifyPassword("p1", kPw);
    // Comes after set-up, because SetupPassword refuses a pool that has a protected drive.
    c.arrange(*h);
    m->DeletePassword(vask::ctx::Background(), user_, "p1");
    m->WaitForBackgroundTasks();
    EXPECT_TRUE(PasswordExists("p1"));
    const auto sent = notices_->All();
    if (c.notice.empty()) {
      // The streamed text is evaluated only when the check fails, and then the list has a first
      // element.
      EXPECT_TRUE(sent.empty()) << sent.front();
    } else {
      EXPECT_EQ(sent, std::vector<std::string>{"all-resources " + user_.id.String() + " p1 " + c.notice});
    }
  }
}

// ---- automatic removal ----

TEST_F(PoolOpsTest, AutomaticRemovalSkipsAChangedRevisionAndNeedsTheDriveRows) {
  auto m = MakeWithPassword();
  const std::int64_t rev = m->Passwords().GetPasswordRevision("p1");
  // The caller's revision has to match the current one. With the current revision minus one, the
  // password is not the one the caller looked at, so it stays and the call returns false.
  EXPECT_FALSE(m->CheckAndDeletePassword("p1", rev - 1));
  EXPECT_TRUE(PasswordExists("p1"));
  EXPECT_TRUE(log_.Contains(fmt::format("password revision changed ({} -> {}) for storage pool p1", rev - 1, rev)));
  EXPECT_FALSE(m->CheckAndDeletePassword("p2", 0));  // no password: nothing to do
  EXPECT_TRUE(m->CheckAndDeletePassword("p1", rev));
  EXPECT_FALSE(PasswordExists("p1"));
  // A successful removal clears the unlock set and the cache along with the file.
  EXPECT_FALSE(m->InUnlockSet("p1"));
  EXPECT_THROW(m->Passwords().GetPassword("p1"), Error);
}

TEST_F(PoolOpsTest, AutomaticRemovalWithoutDriveRowsKeepsThePassword) {
  settings_.cache_enable = false;
  // Built by hand so that the two drive checks stay unset. Without them the manager cannot tell
  // whether encrypted drives remain, so it refuses to remove the password.
  Deps d;
  d.service_paths = &volume_.Paths();
  d.logger = log_.Logger();
  d.kv_box = box_;
  d.password_options.master_key_iterations = 1000;
  d.retry.sleep = [](std::chrono::milliseconds) {};
  auto m = New(settings_, std::move(d));
  m->SetupPassword(vask::ctx::Background(), "p1", kPw);
  try {
    m->CheckAndDeletePassword("p1", m->Passwords().GetPasswordRevision("p1"));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(e.Has(kErrDriveStatusUnavailable));
  }
  EXPECT_TRUE(PasswordExists("p1"));
}

TEST_F(PoolOpsTest, CheckAndRemovalAreOneStepUnderTheBusyGuard) {
  auto m = MakeWithPassword();
  const std::int64_t rev = m->Passwords().GetPasswordRevision("p1");
  // A pool-wide operation started between the check and the removal is
  // refused.
  std::string during;
  during_check_ = [&](const std::string&) {
    try {
      // The attempt is for p2, yet it is refused while p1 is being handled: the guard covers the
      // whole manager and not one pool.
      m->SetupPassword(vask::ctx::Background(), "p2", kPw);
      during = "accepted";
    } catch (const Error& e) {
      during = e.code();
    }
  };
  // The refused intruder does not disturb the removal, which goes on and succeeds.
  EXPECT_TRUE(m->CheckAndDeletePassword("p1", rev));
  EXPECT_EQ(during, kErrSystemBusy);
  EXPECT_FALSE(PasswordExists("p2"));
}

TEST_F(PoolOpsTest, SharedDriveDeletionTriggersTheRemoval) {
  auto m = MakeWithPassword();
  shareddriveevent::ChangeSubject subject;
  m->OnSharedDriveDeleted(subject);
  model::SharedDrive drive;
  drive.basic.id = model::Uuid::NewRandom();
  drive.settings.storage_pool_id = "p1";
  const std::int64_t rev = m->Passwords().GetPasswordRevision("p1");
  // Deactivated before the password was set: left alone.
  drive.deactivated_at = model::Time(std::chrono::seconds(rev - 5));
  // The reaction has run by the time Publish returns, so the file can be checked on the next line.
  subject.Publish({.action = shareddriveevent::Action::kDelete, .shared_drive = drive});
  EXPECT_TRUE(PasswordExists("p1"));
  EXPECT_TRUE(log_.Contains(fmt::format("password revision {} >= drive deactivation time {} for pool p1", rev, rev - 5)));
  // Not a deletion: nothing.
  drive.deactivated_at = {};
  // The deactivation time is cleared above, so only the action can be what keeps the password
  // here.
  subject.Publish({.action = shareddriveevent::Action::kUpdate, .shared_drive = drive});
  EXPECT_TRUE(PasswordExists("p1"));
  // Another encrypted drive remains: kept.
  protected_.insert("p1");
  subject.Publish({.action = shareddriveevent::Action::kDelete, .shared_drive = drive});
  EXPECT_TRUE(PasswordExists("p1"));
  protected_.clear();
  // A new id, so this is the deletion of another drive than the one before.
  drive.basic.id = model::Uuid::NewRandom();
  subject.Publish({.action = shareddriveevent::Action::kDelete, .shared_drive = drive});
  EXPECT_FALSE(PasswordExists("p1"));
  // A pool without password: nothing happens, nothing is logged.
  log_.Clear();
  drive.basic.id = model::Uuid::NewRandom();
  subject.Publish({.action = shareddriveevent::Action::kDelete, .shared_drive = drive});
  EXPECT_FALSE(log_.Contains("delete shared drive"));
}

TEST_F(PoolOpsTest, DriveRemovalHooksRetryWhileAnotherOperationHoldsTheGuard) {
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared drive" : "personal drive");
    fs::remove_all(volume_.Srv("p1") + "/" + kDir);
    auto m = MakeWithPassword();
    // A change holds the guard until its decryption ends; it ends with a
    // failed drive, so the password stays as it is.
    std::promise<DriveBatchResult> gate;
    // Set after the password exists and before the change starts, because the decryption hook
    // looks at the gate when it is called.
    gate_ = gate.get_future().share();
    // Returns with the guard still held by the background task, which waits for the gate.
    m->UpdatePassword(vask::ctx::Background(), user_, "p1", "new-pw");
    int retries = 0;
    during_retry_ = [&] {
      // The first retry finds the guard still held. The second opens the gate, once only, as a
      // promise takes a single value. No drive was decrypted, so nothing is encrypted again.
      if (++retries == 2) gate.set_value(DriveBatchResult{{}, {Drive("x", "E_OTHER")}});
      // Gives the background change time to finish and free the guard before the next attempt.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    if (shared) {
      shareddriveevent::ChangeSubject subject;
      m->OnSharedDriveDeleted(subject);
      model::SharedDrive drive;
      drive.settings.storage_pool_id = "p1";
      subject.Publish({.action = shareddriveevent::Action::kDelete, .shared_drive = drive});
    } else {
      model::Policy policy;
      policy.storage_pool_id = "p1";
      // The personal-drive hook learns the pool from the drive's policy, while the shared-drive
      // one reads it from the drive's settings.
      m->OnPersonalDriveRemoved()("bob", policy, false, nullptr);
    }
    m->WaitForBackgroundTasks();
    // At least two, since the guard cannot come free before the second retry opens the gate.
    EXPECT_GE(retries, 2);
    EXPECT_FALSE(PasswordExists("p1"));
    gate_.reset();
    // The hook refers to this round's counter and promise, which end with the loop body, so it
    // must not outlive them.
    during_retry_ = nullptr;
  }
}

TEST_F(PoolOpsTest, TriggerAfterADecryptionBatchTellsTheActingUser) {
  std::atomic<bool> busy{false};
  syncmap::Set<std::string> unlock, locking;
  PasswordManagerOptions opts;
  opts.master_key_iterations = 1000;
  // A store of its own, apart from the one in settings_, as no manager takes part here.
  auto passwords = NewPasswordManager(volume_.Paths(), kDir, (volume_.Dir() / "p1/aux/kv2").string(), box_, opts);
  Deps d;
  d.service_paths = &volume_.Paths();
  d.events = center_;
  d.notifier = notices_;
  // No number is set, so the events say just "Storage Pool".
  d.get_storage_pool = [](const std::string& id) {
    sundrel::storage::Pool p;
    p.id = id;
    return p;
  };
  d.has_protected_drives = [this](const std::string& id) { return protected_.contains(id); };
  d.has_unencrypted_with_err_drives = [](const std::string&) { return false; };
  const auto logger = log_.Logger();
  std::shared_ptr<M365EncryptionHandler> none;
  // The pointers lead to locals declared above, so ops is destroyed first, after waiting for its
  // tasks. No token is made here, which is why the auth service may be null.
  PoolOps ops(ManagerState{&busy, &unlock, &locking, passwords.get(), nullptr, {}, &d, &logger, &none});
  passwords->SetupPassword("p1", kPw);
  passwords->SetupPassword("p2", kPw);
  protected_.insert("p1");
  // A protected drive means that no removal was tried, so there is neither an error nor a notice.
  EXPECT_FALSE(ops.CheckAndTriggerPasswordDelete("p1", passwords->GetPasswordRevision("p1"), user_).attempted);
  EXPECT_TRUE(notices_->All().empty());
  protected_.clear();
  const Removal rm = ops.CheckAndTriggerPasswordDelete("p1", passwords->GetPasswordRevision("p1"), user_);
  EXPECT_TRUE(rm.attempted);
  EXPECT_FALSE(rm.error);
  EXPECT_FALSE(PasswordExists("p1"));
  // No acting user: no notice, but the event.
  EXPECT_TRUE(ops.CheckAndTriggerPasswordDelete("p2", passwords->GetPasswordRevision("p2"), model::NosUser{}).attempted);
  EXPECT_EQ(notices_->All(), std::vector<std::string>{"all-resources " + user_.id.String() + " p1 true"});
  const auto ev = events_->Wait(2);
  ASSERT_EQ(ev.size(), 2u);
  // Sorting puts the event without a user first, because "storagePool" comes before "user" in the
  // text. It was the second to be reported.
  EXPECT_EQ(ev[0].rfind("DriveEncryptionDisabledV1 data { storagePool: \"Storage Pool\" }", 0), 0u) << ev[0];
  EXPECT_EQ(ev[1].rfind("DriveEncryptionDisabledV1 data { user: \"Ann Admin\" storagePool: \"Storage Pool\" }", 0), 0u)
      << ev[1];
}

TEST_F(PoolOpsTest, KeyDeletionByTheBackupRemovesAPasswordNothingNeeds) {
  auto m = MakeWithPassword();
  protected_.insert("p1");
  // Runs in the background and throws nothing here; the password that a protected drive still
  // needs stays.
  m->TryDeleteEncryptionKey("p1");
  m->WaitForBackgroundTasks();
  EXPECT_TRUE(PasswordExists("p1"));
  protected_.clear();
  m->TryDeleteEncryptionKey("p1");
  m->TryDeleteEncryptionKey("p2");  // no password: silent
  m->WaitForBackgroundTasks();
  EXPECT_FALSE(PasswordExists("p1"));
  // Neither the kept password nor the missing one counts as a failure worth logging.
  EXPECT_FALSE(log_.Contains("TryDeleteEncryptionKey for pool"));
}

// ---- notices ----

TEST(SizeTextTest, ThreeSignificantDigitsInStepsOfAThousand) {
  EXPECT_EQ(SizeText(3e9), "3 GB");
  // Two steps of 1000 give 1.85185, which three significant digits cut to 1.85.
  EXPECT_EQ(SizeText(1'851'850), "1.85 MB");
  EXPECT_EQ(SizeText(0), "0 B");
  EXPECT_EQ(SizeText(999), "999 B");
  // YB is the last unit, so the value stays at 1500, and %.3g writes that as 1.5e+03.
  EXPECT_EQ(SizeText(1.5e27), "1.5e+03 YB");
}

TEST_F(PoolOpsTest, FailedDrivesGiveOneEventEachByActionAndCode) {
  // Only the hooks the failure events need are set; the Reporter is used without a manager.
  Deps deps;
  deps.events = center_;
  deps.drive_usage = [this](const std::string&) -> std::int64_t {
    if (usage_ < 0) throw std::runtime_error("unreadable");
    return usage_;
  };
  const auto logger = log_.Logger();
  Reporter r(deps, logger);
  auto too_long = Drive("d1", std::string(drive::kCodeFileNameTooLong));
  // The count travels as text in the error's metadata and comes out as the number 7 in the event.
  too_long.error.metadata.Set("errFileCnt", "7");
  auto space = Drive("d2", std::string(drive::kCodeInsufficientConsoleCapacity));
  auto disk = Drive("d3", std::string(drive::kCodeInsufficientSpace));
  auto other = Drive("d4", "E_SOMETHING");
  // Has no error code and gives no event, so five drives lead to four events.
  auto empty = Drive("d5");
  usage_ = 2'000'000'000;
  r.FailedEvents("encrypt", {too_long, space, disk, other, empty}, user_);
  auto ev = events_->Wait(4);
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].rfind("DriveEncryptionFileNameTooLongV1 ", 0), 0u) << ev[0];
  EXPECT_NE(ev[0].find("number: 7"), std::string::npos) << ev[0];
  EXPECT_EQ(ev[1].rfind("DriveEncryptionNotEnoughDriveSpaceV1 ", 0), 0u) << ev[1];
  EXPECT_EQ(ev[2].rfind("DriveEncryptionNotEnoughStorageSpaceV1 ", 0), 0u) << ev[2];
  // The size in the event is not the bare usage: 2,000,000,000 bytes in use is reported as "3 GB".
  EXPECT_NE(ev[2].find("size: \"3 GB\""), std::string::npos) << ev[2];
  EXPECT_EQ(ev[3].rfind("DriveEncryptionOtherFailedReasonV1 ", 0), 0u) << ev[3];
  // Decryption: an over-long name is no file-name event; an unreadable
  // quota gives no event for that drive.
  auto fresh = std::make_shared<Events>();
  // The Reporter keeps a reference to deps, so it sends to the new center from here on without
  // being rebuilt.
  deps.events = std::make_shared<eventcenter::EventCenter>(fresh);
  usage_ = -1;
  r.FailedEvents("decrypt", {too_long, space}, user_);
  // Asks for two although one is expected, so the full wait passes and a late second event would
  // still be seen.
  ev = fresh->Wait(2);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].rfind("DriveDecryptionOtherFailedReasonV1 ", 0), 0u) << ev[0];
  // The two spaces surround the drive's path, which is empty because Drive sets none.
  EXPECT_TRUE(log_.Contains("get quota of  err: unreadable"));
}

TEST_F(PoolOpsTest, CompletedDrivesGiveOneEventNamedInBatchOrder) {
  Deps deps;
  auto fresh = std::make_shared<Events>();
  deps.events = std::make_shared<eventcenter::EventCenter>(fresh);
  deps.notifier = notices_;
  const auto logger = log_.Logger();
  Reporter r(deps, logger);
  r.CompletedEvent("decrypt", {Drive("a")}, user_);
  r.CompletedEvent("decrypt", {Drive("a"), Drive("b"), Drive("c")}, user_);
  // An action that is neither encryption nor decryption gives no event, so two of the three calls
  // count.
  r.CompletedEvent("other", {Drive("a")}, user_);
  const auto ev = fresh->Wait(2);
  ASSERT_EQ(ev.size(), 2u);
  // The event for several drives sorts first, as "M" comes before "V", although the single-drive
  // event was reported earlier.
  EXPECT_EQ(ev[0].rfind("DriveDecryptedMultipleV1 ", 0), 0u) << ev[0];
  // Three names are joined with a comma and a final "and", in the order of the batch.
  EXPECT_NE(ev[0].find("drives: \"a, b and c\""), std::string::npos) << ev[0];
  EXPECT_EQ(ev[1].rfind("DriveDecryptedV1 ", 0), 0u) << ev[1];
  // No acting user: no all-resources notice.
  r.AllResourcesDecryption("p1", false, model::NosUser{});
  EXPECT_TRUE(notices_->All().empty());
}

}  // namespace
}  // namespace sundrel::encryption::storage
