/*
 * Runs the password store and its string cryptor against real files on a test volume. Each test
 * starts with fresh pools p1 and p2, a box key file and one manager, calls the manager through its
 * interface, and then checks both the outcome and what lies on disk. Errors are compared as
 * strings through one helper. The store's clock is a field of the fixture, so a test moves time by
 * changing a number. A restart is played by building a second manager over the same folders: it
 * shares the files with the first, but not the unlocked-pool cache.
 */
#include "internal/encryption/storage/password_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/encryption/storage/crypto.h"
#include "internal/encryption/storage/cryptor.h"
#include "internal/encryption/storage/errors.h"
#include "internal/encryption/system/test_pool.h"
#include "pkg/fskvstore/fskvstore.h"
#include "pkg/sealedbox/sealedbox.h"
#include "vask/errors/error.h"

namespace sundrel::encryption::storage {
namespace {

namespace fs = std::filesystem;
using system::testing::TestVolume;

// Two levels deep on purpose of the delete test, which checks that the last folder goes while its
// parent stays.
constexpr char kDir[] = "encryption/passwords";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses lstat, so a symbolic link would report its own mode and not that of its target. The mask
// drops the file type and keeps the permission bits.
int Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Runs python3 with the script; secrets go through the environment.
std::string Python(const std::string& script, const std::vector<std::pair<std::string, std::string>>& env) {
  // Set before popen, because the child process takes its environment when it starts.
  for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  const std::string file = fs::temp_directory_path() / ("pestore-" + std::to_string(::getpid()) + ".py");
  std::ofstream(file) << script;
  std::string out;
  // stderr is merged into the output, so a Python traceback ends up in the text that the failing
  // assertion prints.
  if (FILE* p = ::popen(("python3 -W ignore " + file + " 2>&1").c_str(), "r")) {
    std::array<char, 256> buf{};
    while (auto n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    ::pclose(p);
  }
  fs::remove(file);
  for (const auto& [k, v] : env) ::unsetenv(k.c_str());
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Turns the outcome of a call into one comparable string: the code of a vask error, its text after
// "message: " when it has no code, or "no error". The vask clause must stay ahead of the
// std::exception one, which would otherwise take those errors first and lose the code.
std::string CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const vask::errors::Error& e) {
    return e.code().empty() ? std::string("message: ") + e.what() : e.code();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "no error";
}

// volume_ is declared first and so destroyed last: the manager needs its service paths to outlive
// it.
class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    p1_ = volume_.Pool("p1");
    p2_ = volume_.Pool("p2");
    key_file_ = volume_.Dir() / "box.key";
    // The unnamed stream closes at the end of the statement, so the key text is on disk before the
    // box is built from the file.
    std::ofstream(key_file_) << sealedbox::Box::GenerateKeyText();
    fs::permissions(key_file_, fs::perms::owner_read | fs::perms::owner_write);
    box_ = std::make_shared<sealedbox::Box>(key_file_, [] { return std::string("00:11:22:33:44:55"); });
    kv_dir_ = (volume_.Dir() / "kv").string();
    store_ = Make();
  }
  // Each call gives a manager with an empty cache over the same files. The clock lambda reads now_
  // at every call, so later changes to the field reach managers that already exist. 1000
  // iterations instead of 600000 keep the many wraps in these tests quick.
  std::shared_ptr<PasswordManager> Make(int iterations = 1000) {
    PasswordManagerOptions o;
    o.now = [this] { return now_; };
    o.master_key_iterations = iterations;
    return NewPasswordManager(volume_.Paths(), kDir, kv_dir_, box_, o);
  }
  std::string PasswdPath(const std::string& srv) const { return srv + "/" + kDir + "/passwd"; }
  nlohmann::json Passwd(const std::string& srv) const { return nlohmann::json::parse(ReadAll(PasswdPath(srv))); }
  // nlohmann::json sorts its keys, so a file written here with all three fields has the order
  // hash, master_key, revision, unlike one written by the store.
  void WritePasswd(const std::string& srv, const nlohmann::json& j) const { std::ofstream(PasswdPath(srv)) << j.dump(); }

  TestVolume volume_;
  std::string p1_, p2_, key_file_, kv_dir_;
  std::shared_ptr<sealedbox::Box> box_;
  std::int64_t now_ = 1'800'000'000;
  std::shared_ptr<PasswordManager> store_;
};

TEST_F(Store, SetupWritesAFileThatIndependentToolsRead) {
  // The script below asserts a count of 600000, so this test can't use the fixture's quicker
  // manager.
  auto store = Make(600000);
  store->SetupPassword("p1", "correct horse");
  EXPECT_EQ(Mode(PasswdPath(p1_)), 0600);
  EXPECT_EQ(Mode(p1_ + "/" + kDir), 0700);
  const std::string text = ReadAll(PasswdPath(p1_));
  // Key order is checked on the raw text, since the parsed object no longer knows it.
  EXPECT_EQ(text.find("{\"hash\":"), 0u) << "keys in order hash, revision, master_key";
  EXPECT_LT(text.find("\"revision\":"), text.find("\"master_key\":"));
  const auto j = nlohmann::json::parse(text);
  // A bcrypt text is a 7-character prefix with version and cost, 22 characters of salt and 31 of
  // digest: 7 + 22 + 31 = 60. Cost 10 means 2^10 = 1024 rounds.
  EXPECT_EQ(j["hash"].get<std::string>().substr(0, 7), "$2a$10$");
  EXPECT_EQ(j["hash"].get<std::string>().size(), 60u);
  EXPECT_EQ(j["revision"], now_);

  // Recomputes hash and unwrap with other libraries, so an error made alike in the store's
  // wrapping and unwrapping would still show. The asserted hex lengths mean a 16-byte salt, a
  // 12-byte nonce and 48 bytes of ciphertext, which is the 32-byte key plus the 16-byte GCM tag.
  const std::string out = Python(R"(import crypt, os, binascii
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
pw = os.environ["PW"].encode()
ok = crypt.crypt(os.environ["PW"], os.environ["HASH"]) == os.environ["HASH"]
it, salt, nonce, ct = os.environ["MK"].split(":")
assert it == "600000" and len(salt) == 32 and len(nonce) == 24 and len(ct) == 96
key = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=binascii.unhexlify(salt), iterations=int(it)).derive(pw)
mk = AESGCM(key).decrypt(binascii.unhexlify(nonce), binascii.unhexlify(ct), None)
print(ok, mk.hex())
)",
                                 {{"PW", "correct horse"}, {"HASH", j["hash"]}, {"MK", j["master_key"]}});
  // The script prints "True " and then the key in hex. ASSERT ends the test on other output, so
  // the substr(5) below can't run past a shorter text.
  ASSERT_EQ(out.substr(0, 5), "True ") << out;
  EXPECT_EQ(out.substr(5), HexEncode(store->GetMasterKey("p1", "correct horse").Get()));
  EXPECT_EQ(CodeOf([&] { store->GetMasterKey("p1", "wrong"); }), "message: decrypt master key: master key unwrap failed");
}

// bcrypt takes in no more than 72 bytes. If longer input were cut, 72 times "a" and the same text
// plus "b" would give one hash, and either would open the pool.
TEST_F(Store, PasswordsOverSeventyTwoBytesAreRefusedNotCut) {
  const std::string p72(72, 'a');
  EXPECT_EQ(CodeOf([&] { store_->SetupPassword("p1", p72 + "b"); }), kErrPasswordTooLong);
  EXPECT_FALSE(fs::exists(PasswdPath(p1_)));
  store_->SetupPassword("p1", p72);
  store_->VerifyPassword("p1", p72);
  // On verification the long password is simply a wrong one; kErrPasswordTooLong is kept for
  // set-up and change.
  EXPECT_EQ(CodeOf([&] { store_->VerifyPassword("p1", p72 + "b"); }), kErrInvalidPassword);
  EXPECT_EQ(CodeOf([&] { store_->UpdatePassword("p1", p72, p72 + "b"); }), kErrPasswordTooLong);
  store_->VerifyPassword("p1", p72);
}

// The revision starts at the clock, 1800000000. The first change falls in the same second and the
// next one an hour earlier, so copying the clock would repeat or lower the value; both must still
// raise it.
TEST_F(Store, RevisionsGrowWithinOneSecondAndWhenTheClockGoesBack) {
  store_->SetupPassword("p1", "one");
  const auto r1 = store_->GetPasswordRevision("p1");
  store_->UpdatePassword("p1", "one", "two");
  const auto r2 = store_->GetPasswordRevision("p1");
  now_ -= 3600;
  store_->UpdatePassword("p1", "two", "three");
  const auto r3 = store_->GetPasswordRevision("p1");
  EXPECT_LT(r1, r2);
  EXPECT_LT(r2, r3);
  // The clock now reads 1800003600, ahead of the last revision, so the revision takes the clock's
  // value again.
  now_ += 7200;
  store_->UpdatePassword("p1", "three", "four");
  EXPECT_EQ(store_->GetPasswordRevision("p1"), now_);
}

// bcrypt salts each hash afresh, so equal bytes show that the file was not rewritten, not even
// with the same password.
TEST_F(Store, SetupTwiceFailsAndLeavesTheFile) {
  store_->SetupPassword("p1", "one");
  const std::string before = ReadAll(PasswdPath(p1_));
  EXPECT_EQ(CodeOf([&] { store_->SetupPassword("p1", "two"); }), kErrPasswordAlreadySetUp);
  EXPECT_EQ(ReadAll(PasswdPath(p1_)), before);
}

// Set-up alone does not unlock a pool; a successful verification does. A failed one leaves the
// entry already cached in place.
TEST_F(Store, CacheHoldsAPoolOnlyAfterVerification) {
  store_->SetupPassword("p1", "one");
  EXPECT_EQ(CodeOf([&] { store_->GetPassword("p1"); }), kErrAuthRequired);
  EXPECT_EQ(CodeOf([&] { store_->GetEncryptionKey("p1"); }), kErrAuthRequired);
  store_->VerifyPassword("p1", "one");
  EXPECT_EQ(store_->GetPassword("p1").Get(), "one");
  EXPECT_EQ(CodeOf([&] { store_->VerifyPassword("p1", "bad"); }), kErrInvalidPassword);
  EXPECT_EQ(store_->GetPassword("p1").Get(), "one");
  store_->ClearCache("p1");
  EXPECT_EQ(CodeOf([&] { store_->GetPassword("p1"); }), kErrAuthRequired);
}

TEST_F(Store, EncryptionKeysAreBoundToPoolAndRevision) {
  store_->SetupPassword("p1", "one");
  store_->SetupPassword("p2", "one");
  store_->VerifyPassword("p1", "one");
  const std::string key = store_->GetEncryptionKey("p1");
  EXPECT_EQ(key.find("one"), std::string::npos);
  // With the cache emptied first, the password found afterwards can only have come from checking
  // the key: a valid key unlocks the pool just as the password does.
  store_->ClearCache("p1");
  store_->VerifyEncryptionKey("p1", key);
  EXPECT_EQ(store_->GetPassword("p1").Get(), "one");
  // p2 has the same password as p1, so the refusal must come from the pool and not from the
  // password.
  EXPECT_EQ(CodeOf([&] { store_->VerifyEncryptionKey("p2", key); }), kErrInvalidEncryptionKey);
  EXPECT_EQ(CodeOf([&] { store_->VerifyEncryptionKey("p1", "garbage"); }), kErrInvalidEncryptionKey);
  // The same password set again, within the same second, still revokes it.
  store_->UpdatePassword("p1", "one", "one");
  EXPECT_EQ(CodeOf([&] { store_->VerifyEncryptionKey("p1", key); }), kErrInvalidEncryptionKey);
  // A pool with no password file is reported as such, whatever the key.
  EXPECT_EQ(CodeOf([&] { store_->VerifyEncryptionKey("p3", key); }), kErrPasswordNotSet);
}

// The master_key field is optional: a file without it still verifies and changes its password, and
// a change does not add the field. Only a backfill with the current password does.
TEST_F(Store, FilesWithoutMasterKey) {
  store_->SetupPassword("p1", "one");
  auto j = Passwd(p1_);
  j.erase("master_key");
  WritePasswd(p1_, j);
  EXPECT_FALSE(store_->HasMasterKey("p1"));
  EXPECT_EQ(CodeOf([&] { store_->GetMasterKey("p1", "one"); }), kErrMasterKeyNotFound);
  now_ += 10;
  store_->UpdatePassword("p1", "one", "two");
  EXPECT_FALSE(Passwd(p1_).contains("master_key"));
  const auto changed = Passwd(p1_);
  EXPECT_EQ(CodeOf([&] { store_->BackfillMasterKey("p1", "one"); }), "message: password does not match stored hash: invalid password");
  store_->BackfillMasterKey("p1", "two");
  const auto filled = Passwd(p1_);
  // A backfill leaves hash and revision alone, because a new revision would revoke encryption keys
  // already issued.
  EXPECT_EQ(filled["hash"], changed["hash"]);
  EXPECT_EQ(filled["revision"], changed["revision"]);
  EXPECT_EQ(store_->GetMasterKey("p1", "two").Get().size(), 32u);
  const std::string before = ReadAll(PasswdPath(p1_));
  // Once a master key is present, a repeated backfill changes nothing. Drawing a new key here
  // would cut off whatever was sealed under the first.
  store_->BackfillMasterKey("p1", "two");
  EXPECT_EQ(ReadAll(PasswdPath(p1_)), before);
}

// A change wraps the same master key under the new password instead of making a new one. With a
// wrong old password the unwrap fails first, and the file stays as it was.
TEST_F(Store, MasterKeySurvivesAChange) {
  store_->SetupPassword("p1", "one");
  const std::string key = store_->GetMasterKey("p1", "one").Get();
  store_->UpdatePassword("p1", "one", "two");
  EXPECT_EQ(store_->GetMasterKey("p1", "two").Get(), key);
  EXPECT_EQ(CodeOf([&] { store_->UpdatePassword("p1", "wrong", "three"); }),
            "message: decrypt master key with old password: master key unwrap failed");
  EXPECT_EQ(store_->GetMasterKey("p1", "two").Get(), key);
}

TEST_F(Store, WrappedMasterKeyForms) {
  const std::string key(32, 'k');
  const std::string good = EncryptMasterKey(key, "pw", 1000);
  // Splits the text at its colons into iterations, salt, nonce and ciphertext, so that each case
  // can spoil one field and keep the others valid.
  const auto fields = [&] {
    std::vector<std::string> f;
    std::string s = good;
    for (std::size_t at; (at = s.find(':')) != std::string::npos; s = s.substr(at + 1)) f.push_back(s.substr(0, at));
    f.push_back(s);
    return f;
  }();
  // The "zz" case keeps the salt's length and breaks only its hex digits; the nonce case drops one
  // byte, leaving 11. A count of 999 is well formed but derives another key, so it fails at the
  // unwrap and not at the format check.
  struct Case {
    std::string text, code;
  } cases[] = {
      {fields[0] + ":" + fields[1] + ":" + fields[2], std::string(kErrInvalidEncryptedDataFormat)},
      {"0:" + fields[1] + ":" + fields[2] + ":" + fields[3], std::string(kErrInvalidEncryptedDataFormat)},
      {"-5:" + fields[1] + ":" + fields[2] + ":" + fields[3], std::string(kErrInvalidEncryptedDataFormat)},
      {fields[0] + ":zz" + fields[1].substr(2) + ":" + fields[2] + ":" + fields[3], std::string(kErrInvalidEncryptedDataFormat)},
      {fields[0] + ":" + fields[1] + ":" + fields[2].substr(2) + ":" + fields[3], std::string(kErrInvalidEncryptedDataFormat)},
      {good + ":", std::string(kErrInvalidEncryptedDataFormat)},
      {"999:" + fields[1] + ":" + fields[2] + ":" + fields[3], std::string(kErrMasterKeyUnwrapFailed)},
  };
  for (const auto& c : cases) EXPECT_EQ(CodeOf([&] { DecryptMasterKey(c.text, "pw"); }), c.code) << c.text;
  EXPECT_EQ(CodeOf([&] { DecryptMasterKey(good, "other"); }), kErrMasterKeyUnwrapFailed);
  EXPECT_EQ(DecryptMasterKey(good, "pw").Get(), key);
  // Decryption takes no iteration count: it reads 1234 from the text, so the default can change
  // without making stored keys unreadable.
  EXPECT_EQ(DecryptMasterKey(EncryptMasterKey(key, "pw", 1234), "pw").Get(), key);
}

TEST_F(Store, DeleteRemovesTheFolderAndRevokesKeys) {
  EXPECT_EQ(CodeOf([&] { store_->DeletePassword("p1"); }), kErrPasswordNotSet);
  store_->SetupPassword("p1", "one");
  store_->VerifyPassword("p1", "one");
  const std::string key = store_->GetEncryptionKey("p1");
  store_->DeletePassword("p1");
  EXPECT_FALSE(fs::exists(p1_ + "/" + kDir));
  EXPECT_TRUE(fs::exists(p1_ + "/encryption"));
  EXPECT_EQ(CodeOf([&] { store_->GetPassword("p1"); }), kErrAuthRequired);
  EXPECT_EQ(CodeOf([&] { store_->GetPasswordRevision("p1"); }), kErrPasswordNotSet);
  // Password and clock are the same as at the first set-up, and the old revision went with the
  // folder. The old key must be refused all the same.
  store_->SetupPassword("p1", "one");
  EXPECT_EQ(CodeOf([&] { store_->VerifyEncryptionKey("p1", key); }), kErrInvalidEncryptionKey);
}

TEST_F(Store, SymbolicLinksAreNeverFollowed) {
  const std::string elsewhere = (volume_.Dir() / "elsewhere").string();
  fs::create_directories(elsewhere);
  fs::create_directories(p1_ + "/encryption");
  fs::create_directory_symlink(elsewhere, p1_ + "/" + kDir);
  // Which error is raised is left open; what counts is that the call fails and that nothing was
  // written through the link.
  EXPECT_NE(CodeOf([&] { store_->SetupPassword("p1", "one"); }), "no error");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // Removes the link itself, not the folder it points to.
  fs::remove(p1_ + "/" + kDir);

  store_->SetupPassword("p2", "one");
  fs::remove(PasswdPath(p2_));
  std::ofstream(elsewhere + "/passwd") << ReadAll(PasswdPath(p1_));
  fs::create_symlink(elsewhere + "/passwd", PasswdPath(p2_));
  EXPECT_NE(CodeOf([&] { store_->VerifyPassword("p2", "one"); }), "no error");
}

TEST_F(Store, WideFoldersAreTightenedAndBadFolderNamesRefused) {
  fs::create_directories(p1_ + "/" + kDir);
  ::chmod((p1_ + "/" + kDir).c_str(), 0755);
  store_->SetupPassword("p1", "one");
  EXPECT_EQ(Mode(p1_ + "/" + kDir), 0700);
  // Refused when the manager is built, before a pool is touched. The check is on the parts of the
  // path as written: "a/../b" stays inside the service folder and is refused too.
  for (const char* bad : {"", "/abs/passwords", "../passwords", "a/../b", "a//b", "./x"}) {
    EXPECT_EQ(CodeOf([&] { NewPasswordManager(volume_.Paths(), bad, kv_dir_, box_); }), kErrInvalidPasswordDir) << bad;
  }
}

// The string cryptor and the persisted cache.

TEST_F(Store, CryptorSealsWithFreshSaltAndRefusesBadTexts) {
  store_->SetupPassword("p1", "one");
  auto cryptor = NewStringCryptor(volume_.Paths(), kDir);
  // Equal input gives different texts, because the salt in front of the colon is new each time.
  // Its 32 hex digits put the colon at index 32.
  const std::string a = cryptor->EncryptData("p1", "secret"), b = cryptor->EncryptData("p1", "secret");
  EXPECT_NE(a, b);
  EXPECT_EQ(cryptor->DecryptData("p1", a).Get(), "secret");
  EXPECT_EQ(cryptor->DecryptData("p1", b).Get(), "secret");
  EXPECT_EQ(a.find(':'), 32u);
  const std::string phrase = ReadAll(p1_ + "/" + kDir + "/cryptor-secret");
  // Base64 of 32 bytes: 11 groups of 4 characters, 44 in all. GetPassphrase returns the 32 decoded
  // bytes.
  EXPECT_EQ(phrase.size(), 44u);
  EXPECT_EQ(Mode(p1_ + "/" + kDir + "/cryptor-secret"), 0600);
  EXPECT_EQ(CodeOf([&] { cryptor->DecryptData("p1", "abcdef"); }), kErrInvalidEncryptedDataFormat);
  EXPECT_EQ(CodeOf([&] { cryptor->DecryptData("p1", "a:b:c"); }), kErrInvalidEncryptedDataFormat);
  // Keeps the valid salt and its colon and adds two bytes of hex, so the format passes and the
  // length check refuses.
  EXPECT_EQ(CodeOf([&] { cryptor->DecryptData("p1", a.substr(0, 33) + "0011"); }), kErrCiphertextTooShort);
  // Decrypting does not create a pass phrase: a new one could not open the text anyway.
  EXPECT_EQ(CodeOf([&] { cryptor->DecryptData("p3", a); }), kErrMissingCryptorSecret);
  EXPECT_EQ(CodeOf([&] { cryptor->DecryptData("p2", a); }), kErrMissingCryptorSecret);
  EXPECT_EQ(cryptor->GetPassphrase("p1").Get().size(), 32u);
}

// The pool has no pass phrase yet, so eight threads race to create it. If two of them kept
// different ones, some texts below would not open.
TEST_F(Store, FirstUsesAtOnceShareOnePassPhrase) {
  fs::create_directories(p1_ + "/" + kDir);
  auto cryptor = NewStringCryptor(volume_.Paths(), kDir);
  std::vector<std::string> sealed(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    // i is captured by value, as the loop goes on changing it. The vector has its full size
    // beforehand and each thread writes its own element, so no lock is needed.
    threads.emplace_back([&, i] { sealed[i] = cryptor->EncryptData("p1", "text " + std::to_string(i)); });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    EXPECT_EQ(cryptor->DecryptData("p1", sealed[i]).Get(), "text " + std::to_string(i));
  }
  std::size_t files = 0;
  // Any other file adds 100, so one leftover makes the sum at least 101 and can't pass for the
  // single expected file.
  for (const auto& e : fs::directory_iterator(p1_ + "/" + kDir)) files += e.path().filename() == "cryptor-secret" ? 1 : 100;
  EXPECT_EQ(files, 1u) << "one pass phrase and no temporary files left";
}

TEST_F(Store, PersistedCacheRestoresOnceAndOnlyValidEntries) {
  const std::string p3 = volume_.Pool("p3");
  for (const char* p : {"p1", "p2", "p3"}) {
    store_->SetupPassword(p, "one");
    store_->VerifyPassword(p, "one");
  }
  store_->StoreCacheToSystem();
  const std::string cache_file = kv_dir_ + "/" + fskvstore::FileName(kCacheKey);
  EXPECT_EQ(Mode(cache_file), 0600);
  EXPECT_EQ(Mode(kv_dir_), 0700);
  // Sealed text is base64, which has no quotes: a pool id or a password in
  // the clear would show as a JSON string.
  EXPECT_EQ(ReadAll(cache_file).find("\"p1\""), std::string::npos) << "the store's values are sealed";
  EXPECT_EQ(ReadAll(cache_file).find("\"one\""), std::string::npos) << "the store's values are sealed";

  // While the service is down: p2's password changes, p3 loses its pass phrase.
  auto other = Make();
  other->UpdatePassword("p2", "one", "two");
  fs::remove(p3 + "/" + kDir + "/cryptor-secret");

  auto next = Make();
  const auto r = next->LoadCacheFromSystem();
  EXPECT_EQ(r.pool_ids, std::vector<std::string>{"p1"});
  std::vector<std::string> failures = r.failures;
  // Sorted because the order in which entries fail is not part of the contract.
  std::sort(failures.begin(), failures.end());
  EXPECT_EQ(failures, (std::vector<std::string>{"cache decryption failed for storage pool p3",
                                                "invalid cache for storage pool p2"}));
  EXPECT_EQ(next->GetPassword("p1").Get(), "one");
  EXPECT_EQ(CodeOf([&] { next->GetPassword("p2"); }), kErrAuthRequired);
  // Loading uses up the persisted cache, so a second load finds no key.
  EXPECT_FALSE(fs::exists(cache_file));
  EXPECT_EQ(CodeOf([&] { next->LoadCacheFromSystem(); }), fskvstore::kErrKeyNotFound);
}

TEST_F(Store, PersistedCacheThatIsNotJsonIsRefusedAndRemoved) {
  auto kv = fskvstore::New(kv_dir_, box_);
  kv->Set(kCacheKey, "{not json");
  EXPECT_EQ(CodeOf([&] { store_->LoadCacheFromSystem(); }), kErrUnmarshalCache);
  // The entry is removed even though it could not be parsed, so one bad cache does not fail each
  // later load.
  EXPECT_EQ(CodeOf([&] { kv->Get(kCacheKey); }), fskvstore::kErrKeyNotFound);
  // Valid JSON with a number where the sealed text belongs gets the same code as text that is not
  // JSON.
  kv->Set(kCacheKey, R"({"p1": 5})");
  EXPECT_EQ(CodeOf([&] { store_->LoadCacheFromSystem(); }), kErrUnmarshalCache);
}

}  // namespace
}  // namespace sundrel::encryption::storage
