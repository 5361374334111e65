#include "internal/userservice/userview/userview.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace sundrel::userservice::userview {
namespace {

using namespace std::chrono_literals;

model::OwnerMap NamesOf(const std::string& full_name) {
  model::UserFullName u;
  u.full_name = full_name;
  return {{"ada", u}};
}

// A directory whose one user can be renamed, counting its reads, with a
// clock the test moves.
struct Fixture {
  std::string full_name = "Ada Lovelace";
  std::string account = "ada";
  int name_reads = 0, account_reads = 0;
  bool failing = false;
  std::function<void()> during_read;  // runs inside a read, once it has its value
  std::chrono::steady_clock::time_point now{};

  UserView View() {
    return UserView({.names =
                         [this] {
                           ++name_reads;
                           if (failing) throw std::runtime_error("directory down");
                           model::OwnerMap read = NamesOf(full_name);
                           if (during_read) during_read();
                           return read;
                         },
                     .account =
                         [this](const std::string&) {
                           ++account_reads;
                           if (failing) throw std::runtime_error("no account");
                           std::string read = account;
                           if (during_read) during_read();
                           return read;
                         },
                     .ttl = 1s,
                     .now = [this] { return now; }});
  }
};

std::string FullName(UserView& v) { return v.Names()->at("ada").full_name; }

// What the view gives, and how many reads of each it took so far.
void ExpectSeen(UserView& v, const Fixture& f, const std::string& full_name, const std::string& account, int reads) {
  EXPECT_EQ(FullName(v), full_name);
  EXPECT_EQ(v.Account("1000"), account);
  EXPECT_EQ(f.name_reads, reads);
  EXPECT_EQ(f.account_reads, reads);
}

// A renamed user shows once what was read expires, or at once when the
// change is announced.
TEST(UserViewTest, ARenameShowsAfterTheExpiryOrTheAnnouncement) {
  Fixture f;
  UserView v = f.View();
  ExpectSeen(v, f, "Ada Lovelace", "ada", 1);
  f.full_name = "Ada King";
  f.account = "adaking";
  f.now += 999ms;
  ExpectSeen(v, f, "Ada Lovelace", "ada", 1);
  f.now += 1ms;
  ExpectSeen(v, f, "Ada King", "adaking", 2);
  f.full_name = "Ada Byron";
  f.account = "adabyron";
  v.Invalidate();
  ExpectSeen(v, f, "Ada Byron", "adabyron", 3);
}

TEST(UserViewTest, AccountsAreKeptPerUserID) {
  Fixture f;
  UserView v = f.View();
  v.Account("1000");
  v.Account("1001");
  v.Account("1000");
  EXPECT_EQ(f.account_reads, 2);
}

TEST(UserViewTest, AFailedReadIsThrownAndNotKept) {
  Fixture f;
  UserView v = f.View();
  f.failing = true;
  EXPECT_THROW(v.Names(), std::runtime_error);
  EXPECT_THROW(v.Account("1000"), std::runtime_error);
  f.failing = false;
  ExpectSeen(v, f, "Ada Lovelace", "ada", 2);
}

// A read that began before the announcement may hold the old name: its
// caller gets it, the next caller does not.
TEST(UserViewTest, AReadUnderWayWhenAChangeIsAnnouncedIsNotKept) {
  Fixture f;
  UserView v = f.View();
  f.during_read = [&] {
    f.during_read = nullptr;
    v.Invalidate();
    f.full_name = "Ada King";
  };
  EXPECT_EQ(FullName(v), "Ada Lovelace");
  EXPECT_EQ(FullName(v), "Ada King");
  f.during_read = [&] {
    f.during_read = nullptr;
    v.Invalidate();
    f.account = "adaking";
  };
  EXPECT_EQ(v.Account("1000"), "ada");
  EXPECT_EQ(v.Account("1000"), "adaking");
}

}  // namespace
}  // namespace sundrel::userservice::userview
