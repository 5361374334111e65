// The temporary rsync credentials on a clock the test moves.

#include "internal/remotebackup/rsync_credential_store.h"

#include <gtest/gtest.h>

namespace sundrel::remotebackup {
namespace {

using namespace std::chrono_literals;

class RsyncCredentialStoreTest : public ::testing::Test {
 protected:
  // Declared before store_, whose clock reads it, so it is also destroyed after the store has
  // joined its thread. Moving it does not wake the sweeper, which waits in real time.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  RsyncCredentialStore store_{[this] { return now_; }};
  rsyncclient::RemoteConfig Cfg(const std::string& user) { return {"nas.lan", 0, user, "pw-" + user, "daemon"}; }
};

TEST_F(RsyncCredentialStoreTest, EntriesLiveThirtyMinutesAsCopies) {
  const std::string id = store_.Put(Cfg("ann"));
  // 10 characters of prefix plus 36 of UUID text.
  EXPECT_EQ(id.size(), 46u);
  EXPECT_EQ(id.rfind("rsync-tmp-", 0), 0u);
  EXPECT_NE(store_.Put(Cfg("ann")), id);  // never reused
  auto got = store_.Get(id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->user, "ann");
  EXPECT_EQ(got->password, "pw-ann");
  got->password = "changed";
  EXPECT_EQ(store_.Get(id)->password, "pw-ann");
  // Exactly at the expiry the entry still counts as live; one second later it does not.
  now_ += 30min;
  EXPECT_TRUE(store_.Get(id));
  now_ += 1s;
  EXPECT_FALSE(store_.Get(id));
  // Both Puts above count, though Get already refuses the first.
  EXPECT_EQ(store_.Size(), 2u);  // held until swept
  store_.Sweep();
  EXPECT_EQ(store_.Size(), 0u);
  EXPECT_FALSE(store_.Get("rsync-tmp-unknown"));
}

TEST_F(RsyncCredentialStoreTest, AFullStorePurgesBeforeRefusing) {
  std::vector<std::string> ids;
  for (int i = 0; i < 128; ++i) ids.push_back(store_.Put(Cfg("u" + std::to_string(i))));
  try {
    store_.Put(Cfg("late"));
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "credential store is full (max 128 entries)");
  }
  // The refused Put neither added an entry nor evicted a live one.
  EXPECT_EQ(store_.Size(), 128u);
  EXPECT_TRUE(store_.Get(ids.front()));
  now_ += 31min;
  EXPECT_NO_THROW(store_.Put(Cfg("late")));  // the expired ones go first, no sweep needed
  // All 128 expired entries were purged inside Put, leaving just the new one.
  EXPECT_EQ(store_.Size(), 1u);
}

TEST_F(RsyncCredentialStoreTest, DeletesAreIdempotent) {
  const std::string id = store_.Put(Cfg("ann"));
  store_.Delete("rsync-tmp-nothing");
  store_.Delete(id);
  store_.Delete(id);
  EXPECT_FALSE(store_.Get(id));
  // The first call joins the thread; the second, and the destructor's, find nothing joinable.
  store_.Stop();
  store_.Stop();
}

}  // namespace
}  // namespace sundrel::remotebackup
