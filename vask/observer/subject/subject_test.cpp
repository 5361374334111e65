#include "vask/observer/subject/subject.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vask::observer::subject {
namespace {

struct PoolState {
  std::string id;
  std::vector<std::string> disks;
  std::map<std::string, int> usage;
  bool operator==(const PoolState&) const = default;
};

// Collects (subscriber label, value) pairs in call order.
struct Calls {
  std::vector<std::pair<std::string, std::string>> seen;
  std::shared_ptr<Subscriber> Make(const std::string& label) {
    return subscriber::New([this, label](const std::any& v) {
      const auto* p = std::any_cast<PoolState>(&v);
      seen.emplace_back(label, p ? p->id : (v.has_value() ? "?" : "<none>"));
    });
  }
};

using Seen = std::vector<std::pair<std::string, std::string>>;

TEST(ObserverSubjectTest, UpdateNotifiesOnlyOnADeepChange) {
  PoolState initial{"p1", {"sda", "sdb"}, {{"used", 10}}};
  Subject s(initial);
  Calls calls;
  s.Register(calls.Make("a"));
  s.Register(calls.Make("b"));

  s.Update(PoolState{"p1", {"sda", "sdb"}, {{"used", 10}}});  // equal content
  EXPECT_TRUE(calls.seen.empty());

  PoolState changed = initial;
  changed.usage["used"] = 11;
  changed.id = "p1'";
  s.Update(changed);
  EXPECT_EQ(calls.seen, (Seen{{"a", "p1'"}, {"b", "p1'"}}));

  // A change deep inside a list counts too.
  calls.seen.clear();
  changed.disks.push_back("sdc");
  changed.id = "p1''";
  s.Update(changed);
  EXPECT_EQ(calls.seen, (Seen{{"a", "p1''"}, {"b", "p1''"}}));
}

TEST(ObserverSubjectTest, SameContentOfAnotherTypeIsAChange) {
  Subject s(0);
  int calls = 0;
  s.Register(subscriber::New([&](const std::any&) { ++calls; }));
  s.Update(0);
  EXPECT_EQ(calls, 0);
  s.Update(0L);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(s.GetAs<long>(), 0L);
}

TEST(ObserverSubjectTest, StoredValueIsTheSubjectsOwnCopy) {
  PoolState mine{"p1", {"sda"}, {}};
  Subject s;
  s.Update(mine);
  mine.disks.push_back("sdz");
  mine.id = "changed";
  EXPECT_EQ(s.GetAs<PoolState>(), (PoolState{"p1", {"sda"}, {}}));

  // Every subscriber of one notification sees the same stored object.
  std::vector<const void*> addresses;
  for (int i = 0; i < 3; ++i) {
    s.Register(subscriber::New([&](const std::any& v) { addresses.push_back(std::any_cast<PoolState>(&v)); }));
  }
  s.NotifyAll();
  ASSERT_EQ(addresses.size(), 3u);
  EXPECT_EQ(addresses[0], addresses[1]);
  EXPECT_EQ(addresses[1], addresses[2]);
}

TEST(ObserverSubjectTest, NotifyAllWithoutValueGivesTheInitialValue) {
  Subject empty;
  Calls calls;
  empty.Register(calls.Make("a"));
  empty.NotifyAll();
  EXPECT_EQ(calls.seen, (Seen{{"a", "<none>"}}));
  EXPECT_FALSE(empty.Get().has_value());

  auto initial = New(PoolState{"zero", {}, {}});
  initial->Register(calls.Make("b"));
  initial->NotifyAll();
  EXPECT_EQ(calls.seen.back(), (std::pair<std::string, std::string>{"b", "zero"}));
}

TEST(ObserverSubjectTest, DuplicateRegistrationAndSingleUnregister) {
  Subject s(PoolState{"p", {}, {}});
  Calls calls;
  auto a = calls.Make("a");
  auto b = calls.Make("b");
  s.Register(a);
  s.Register(b);
  s.Register(a);
  s.NotifyAll();
  EXPECT_EQ(calls.seen, (Seen{{"a", "p"}, {"b", "p"}, {"a", "p"}}));

  calls.seen.clear();
  s.Unregister(a);  // only the first entry goes
  s.NotifyAll();
  EXPECT_EQ(calls.seen, (Seen{{"b", "p"}, {"a", "p"}}));

  calls.seen.clear();
  s.Unregister(calls.Make("stranger"));
  s.Unregister(nullptr);
  s.Register(nullptr);
  s.NotifyAll();
  EXPECT_EQ(calls.seen, (Seen{{"b", "p"}, {"a", "p"}}));
}

// Registrations made through the pass-through reach the subject and go
// with it; those made on the subject itself stay.
TEST(ObserverSubjectTest, RegistrationsGoWithTheirPassThrough) {
  Subject s(PoolState{"p", {}, {}});
  Calls calls;
  auto own = calls.Make("own");
  s.Register(own);
  auto kept = calls.Make("kept");
  auto left = calls.Make("left");
  {
    Registrations through(s);
    through.Register(kept);
    through.Register(left);
    through.Register(nullptr);
    through.Unregister(left);  // taken back by its registrant: not again at the end
    s.Register(left);          // and registered on the subject itself
    s.NotifyAll();
    EXPECT_EQ(calls.seen, (Seen{{"own", "p"}, {"kept", "p"}, {"left", "p"}}));
  }
  calls.seen.clear();
  s.NotifyAll();
  EXPECT_EQ(calls.seen, (Seen{{"own", "p"}, {"left", "p"}}));
  EXPECT_EQ(kept.use_count(), 1) << "the subject let go of it";
}

// A subject that tells, when it goes, how many registrations it still had.
class CountingSubject final : public Observable {
 public:
  explicit CountingSubject(int& left) : left_(left) {}
  ~CountingSubject() override { left_ = static_cast<int>(subscribers_.size()); }
  void Register(std::shared_ptr<Subscriber> s) override { subscribers_.push_back(std::move(s)); }
  void Unregister(const std::shared_ptr<Subscriber>& s) override { std::erase(subscribers_, s); }

 private:
  int& left_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
};

// Handed over shared, the subject is kept until the registrations made
// through it are taken back, and goes with none left.
TEST(ObserverSubjectTest, RegistrationsKeepASharedSubjectUntilTakenBack) {
  int left = -1;
  auto subject = std::make_shared<CountingSubject>(left);
  std::weak_ptr<CountingSubject> weak = subject;
  Calls calls;
  {
    Registrations through(std::move(subject));
    through.Register(calls.Make("a"));
    through.Register(calls.Make("b"));
    EXPECT_FALSE(weak.expired());
  }
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(left, 0);
  EXPECT_THROW(Registrations(std::shared_ptr<Observable>()), vask::errors::Error);
}

TEST(ObserverSubjectTest, UnregisterDuringNotificationSkipsAndRepeatsNobody) {
  Subject s(PoolState{"p", {}, {}});
  Calls calls;
  auto a = calls.Make("a");
  auto c = calls.Make("c");
  auto d = calls.Make("d");
  std::shared_ptr<Subscriber> b;
  b = subscriber::New([&](const std::any&) {
    calls.seen.emplace_back("b", "p");
    s.Unregister(a);  // before it in the list
    s.Unregister(b);  // itself
    s.Unregister(c);  // after it
  });
  for (const auto& x : {a, b, c, d}) s.Register(x);
  s.NotifyAll();
  EXPECT_EQ(calls.seen, (Seen{{"a", "p"}, {"b", "p"}, {"c", "p"}, {"d", "p"}}));

  calls.seen.clear();
  s.NotifyAll();
  EXPECT_EQ(calls.seen, (Seen{{"d", "p"}}));
}

TEST(ObserverSubjectTest, SubscriberMayUseTheSubjectDuringANotification) {
  Subject s(1);
  std::vector<int> seen;
  auto late = subscriber::New([&](const std::any& v) { seen.push_back(100 + std::any_cast<int>(v)); });
  s.Register(subscriber::New([&](const std::any& v) {
    int n = std::any_cast<int>(v);
    seen.push_back(n);
    if (n == 2) {
      s.Register(late);  // not part of the running notification
      s.Update(3);       // nested notification with the newer value
    }
  }));
  s.Update(2);
  // Outer call sees 2; the nested update calls the first subscriber (3) and
  // the newly registered one (103).
  EXPECT_EQ(seen, (std::vector<int>{2, 3, 103}));
  EXPECT_EQ(s.GetAs<int>(), 3);
}

TEST(ObserverSubjectTest, ThrowingSubscriberEndsTheNotification) {
  Subject s(PoolState{"p", {}, {}});
  Calls calls;
  s.Register(calls.Make("a"));
  s.Register(subscriber::New([](const std::any&) { throw std::runtime_error("subscriber broke"); }));
  s.Register(calls.Make("c"));
  EXPECT_THROW(s.NotifyAll(), std::runtime_error);
  EXPECT_EQ(calls.seen, (Seen{{"a", "p"}}));
}

TEST(ObserverSubjectTest, GetAsOfAnotherTypeIsAClearError) {
  Subject s(std::string("x"));
  EXPECT_EQ(s.GetAs<std::string>(), "x");
  try {
    s.GetAs<int>();
    FAIL() << "type mismatch not reported";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid);
  }
}

TEST(ObserverSubjectTest, ConcurrentUseKeepsEveryCallWhole) {
  Subject s(PoolState{"start", {}, {}});
  std::atomic<int> invoked{0};
  std::atomic<bool> torn{false};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          auto sub = subscriber::New([&](const std::any& v) {
            const auto& p = std::any_cast<const PoolState&>(v);
            if (p.disks.size() != p.usage.size()) torn = true;
            ++invoked;
          });
          s.Register(sub);
          std::string id = std::to_string(t) + "-" + std::to_string(i);
          s.Update(PoolState{id, {id}, {{id, i}}});
          (void)s.Get();
          s.Unregister(sub);
        }
      });
    }
  }
  EXPECT_FALSE(torn.load());
  EXPECT_GT(invoked.load(), 0);
  EXPECT_EQ(s.GetAs<PoolState>().disks.size(), 1u);
}

// What a manager's callback meets: "gone" once the owner's members are
// being destroyed, "late" for every call that reached it after that.
struct Probe {
  std::atomic<bool> gone{false};
  std::atomic<int> calls{0};
  std::atomic<int> late{0};
};

// An owner whose callback uses its members, holding its subscription as its
// last member.
class Owner {
 public:
  Owner(Subject& subject, std::shared_ptr<Probe> probe)
      : tracker_{probe},
        subscription_(subject, [this, probe](const std::any& v) {
          if (probe->gone) {
            ++probe->late;
            return;
          }
          Handle(v);
          if (probe->gone) ++probe->late;  // the owner went while this call used it
        }) {}

 private:
  struct Tracker {
    std::shared_ptr<Probe> probe;
    ~Tracker() { probe->gone = true; }
  };
  void Handle(const std::any& v) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    values_.push_back(std::any_cast<int>(v));
    ++tracker_.probe->calls;
  }

  Tracker tracker_;
  std::vector<int> values_;
  subscriber::Subscription subscription_;
};

TEST(ObserverSubjectTest, NoCallReachesASubscriberThatIsGone) {
  Subject subject;
  auto probe = std::make_shared<Probe>();
  auto owner = std::make_unique<Owner>(subject, probe);
  std::thread publisher([&] {
    for (int i = 1; i <= 100; ++i) subject.Update(i);
  });
  while (probe->calls < 10) std::this_thread::yield();
  owner.reset();  // while publications are still under way
  const int at_destruction = probe->calls;
  publisher.join();
  EXPECT_EQ(probe->late, 0);
  EXPECT_EQ(probe->calls, at_destruction);
  EXPECT_GE(at_destruction, 10);
}

// A callback may end its own subscription (it waits for no one but others);
// what comes after is skipped, and Unregister drops the entry.
TEST(ObserverSubjectTest, ASubscriptionClosedFromItsOwnCallbackEnds) {
  Subject subject;
  int calls = 0;
  std::shared_ptr<subscriber::Closable> closable;
  closable = subscriber::NewClosable([&](const std::any&) {
    ++calls;
    closable->Close();
  });
  subject.Register(closable);
  subject.Update(1);
  subject.Update(2);
  EXPECT_EQ(calls, 1);

  int counted = 0;
  {
    subscriber::Subscription s(subject, [&](const std::any&) { ++counted; });
    subject.Update(3);
    s.Unregister(subject);
    subject.Update(4);
  }
  EXPECT_EQ(counted, 1);
  subject.Unregister(closable);
}

}  // namespace
}  // namespace vask::observer::subject
