/*
 * Checks the deep comparison of events, the extras tests and the delivery rules of ChangeSubject.
 * Subscribers are lambdas that unwrap the std::any; a recording one keeps drive names, so
 * assertions compare names and not whole events. Drives get a random id when built, which makes
 * separately built events unequal; a test that needs a repeat publishes one Event object again.
 * Where an interleaving matters, latches hold one publication inside a subscriber while the test
 * acts, and where threads race freely the assertions compare sets or one thread's own order.
 */
#include "internal/shareddriveevent/event.h"

#include <atomic>
#include <deque>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vask/logger/testing/log_capture.h"

namespace sundrel::shareddriveevent {
namespace {

using vask::observer::subscriber::Subscriber;

// The id is new on each call, so two drives of the same name still compare unequal and the subject
// does not drop the second event as a repeat.
model::SharedDrive Drive(const std::string& name) {
  model::SharedDrive d;
  d.basic.id = model::Uuid::NewRandom();
  d.name = name;
  d.settings.quota = 5;
  d.settings.storage_pool_id = "pool-1";
  return d;
}

// As with Drive, the random id makes two members of the same name and role unequal; equal members
// come from copying one object.
model::Member MemberOf(const std::string& username, const std::string& role) {
  model::Member m;
  m.user.basic.id = model::Uuid::NewRandom();
  m.user.username = username;
  m.role = role;
  return m;
}

// Drive names of the events a subscriber received, in arrival order.
class Seen {
 public:
  // The subscriber captures this, so the Seen object must live until the last publication that
  // reaches it. `before` runs ahead of the lock, so a callback that blocks or sleeps does not keep
  // another thread's event from being recorded, and a publication held there is recorded after the
  // one that overtakes it.
  std::shared_ptr<Subscriber> Make(std::function<void(const Event&)> before = nullptr) {
    return vask::observer::subscriber::New([this, before](const std::any& v) {
      const auto& e = std::any_cast<const Event&>(v);
      if (before) before(e);
      std::lock_guard lock(mu_);
      names_.push_back(e.shared_drive.name);
    });
  }
  // Returns a copy made under the lock, so the caller can walk it without holding mu_.
  std::vector<std::string> Names() const {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> names_;
};

TEST(SharedDriveEventTest, ExtrasTestsAreSafeWhereverExtrasAreAbsent) {
  UpdateExtras quota_only;
  quota_only.update_quota = UpdateQuota{.original_quota = 3};

  // The flags are the expected results: has_extras for a non-null Extras(), the other four for the
  // free tests, which also get the null pointer when has_extras is false.
  struct Case {
    std::string label;
    Event event;
    bool has_extras, name, quota, members, status;
  };
  const std::vector<Case> cases = {
      {"create", Event{.action = Action::kCreate, .shared_drive = Drive("a")}, false, false, false, false, false},
      // Extras on anything but an update are not update extras.
      {"create carrying extras", Event{.action = Action::kCreate, .shared_drive = Drive("a"), .extras = quota_only},
       false, false, false, false, false},
      {"delete", Event{.action = Action::kDelete, .shared_drive = Drive("a")}, false, false, false, false, false},
      {"update without extras", Event{.action = Action::kUpdate, .shared_drive = Drive("a")}, false, false, false,
       false, false},
      {"update of the quota", NewUpdateEvent(Drive("a"), quota_only), true, false, true, false, false},
      {"update of everything",
       NewUpdateEvent(Drive("a"), UpdateExtras{.update_name = UpdateName{"old"},
                                               .update_quota = UpdateQuota{1},
                                               .update_members = UpdateMembers{},
                                               .update_status = UpdateStatus{"active"}}),
       true, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const UpdateExtras* x = c.event.Extras();
    EXPECT_EQ(x != nullptr, c.has_extras);
    EXPECT_EQ(HasUpdateName(x), c.name);
    EXPECT_EQ(HasUpdateQuota(x), c.quota);
    EXPECT_EQ(HasUpdateMembers(x), c.members);
    EXPECT_EQ(HasUpdateStatus(x), c.status);
  }
  // Extras() points into the event, so the event is kept in a local. The 3 is the value set in
  // quota_only, carried through NewUpdateEvent unchanged.
  const Event quota = NewUpdateEvent(Drive("a"), quota_only);
  EXPECT_EQ(quota.Extras()->update_quota->original_quota, 3);
  EXPECT_EQ(ToString(Action::kCreate), "create");
  EXPECT_EQ(ToString(Action::kUpdate), "update");
  EXPECT_EQ(ToString(Action::kDelete), "delete");
}

// Starts from two equal events and changes one part of a fresh copy per row, so an inequality can
// come from that part alone.
TEST(SharedDriveEventTest, AnyDeepDifferenceMakesEventsUnequal) {
  model::SharedDrive base = Drive("docs");
  base.members = std::vector<model::Member>{MemberOf("ann", "editor")};
  base.groups = std::vector<model::SharedDriveGroup>{{model::Uuid::NewRandom(), "viewer"}};
  base.snapshot = vask::meta::Any(std::string("summary"));
  const Event original = NewUpdateEvent(base, UpdateExtras{.update_members = UpdateMembers{{MemberOf("bo", "viewer")}}});
  EXPECT_TRUE(original == original);
  // The copied member vectors have their own storage, so this equality has to rest on content and
  // not on addresses.
  Event copy = original;
  EXPECT_TRUE(copy == original);

  // The callbacks dereference members, groups and extras and index element 0 without a check; that
  // holds because base and original fill each of them with one entry. A new row that relies on
  // another optional part needs it set there first.
  const std::vector<std::pair<std::string, std::function<void(Event&)>>> changes = {
      {"action", [](Event& e) { e.action = Action::kDelete; }},
      {"quota", [](Event& e) { e.shared_drive.settings.quota = 6; }},
      {"status", [](Event& e) { e.shared_drive.status = "deactivated"; }},
      {"nfs isolation", [](Event& e) { e.shared_drive.nfs_isolated = true; }},
      {"member role", [](Event& e) { (*e.shared_drive.members)[0].role = "viewer"; }},
      {"member e-mail", [](Event& e) { (*e.shared_drive.members)[0].user.email = "ann@example.test"; }},
      {"members absent", [](Event& e) { e.shared_drive.members.reset(); }},
      {"group role", [](Event& e) { (*e.shared_drive.groups)[0].role = "editor"; }},
      {"snapshot summary", [](Event& e) { e.shared_drive.snapshot = vask::meta::Any(std::string("other")); }},
      {"usage", [](Event& e) { e.shared_drive.usage = 10; }},
      {"original members", [](Event& e) { e.extras->update_members->original_members[0].role = "editor"; }},
      {"extras part added", [](Event& e) { e.extras->update_status = UpdateStatus{"active"}; }},
      {"extras absent", [](Event& e) { e.extras.reset(); }},
  };
  for (const auto& [label, change] : changes) {
    SCOPED_TRACE(label);
    // A new copy for each row keeps the changes apart. On a shared one, the first row's kDelete
    // would already make the later rows unequal, and they would prove nothing.
    Event changed = original;
    change(changed);
    EXPECT_FALSE(changed == original);
  }
}

TEST(ChangeSubjectTest, RepeatedEqualPublicationIsDeliveredOnce) {
  ChangeSubject subject;
  Seen seen;
  subject.Register(seen.Make());
  // Built once and published twice: a second Drive("docs") would have another id and count as a
  // new event.
  const Event update = NewUpdateEvent(Drive("docs"), UpdateExtras{.update_quota = UpdateQuota{1}});
  subject.Publish(update);
  subject.Publish(update);
  EXPECT_EQ(seen.Names(), (std::vector<std::string>{"docs"}));

  // Only the event just before counts: the same event after another one is new.
  subject.Publish(Event{.action = Action::kCreate, .shared_drive = Drive("other")});
  // The preceding event is now "other", so this one is delivered although the subscriber has seen
  // it before, which gives docs, other, docs.
  subject.Publish(update);
  EXPECT_EQ(seen.Names(), (std::vector<std::string>{"docs", "other", "docs"}));
  ASSERT_TRUE(subject.Last().has_value());
  EXPECT_EQ(subject.Last()->shared_drive.name, "docs");
}

TEST(ChangeSubjectTest, SubscribersRunInRegistrationOrderUntilUnregistered) {
  ChangeSubject subject;
  // A plain vector without a mutex is enough, because Publish runs the subscribers in the calling
  // thread and this test has just one.
  std::vector<std::string> calls;
  auto make = [&](const std::string& label) {
    return vask::observer::subscriber::New([&calls, label](const std::any& v) {
      calls.push_back(label + ":" + std::any_cast<const Event&>(v).shared_drive.name);
    });
  };
  auto a = make("a");
  auto b = make("b");
  subject.Register(a);
  subject.Register(b);
  // A null subscriber is accepted and adds no delivery: the publication below yields one entry for
  // a and one for b.
  subject.Register(nullptr);
  subject.Publish(Event{.action = Action::kCreate, .shared_drive = Drive("x")});
  subject.Unregister(a);
  // Only b is left, so the two publications give a:x, b:x and then b:x.
  subject.Publish(Event{.action = Action::kDelete, .shared_drive = Drive("x")});
  EXPECT_EQ(calls, (std::vector<std::string>{"a:x", "b:x", "b:x"}));
}

// A failing subscriber must not cost the others their event, nor reach the
// publisher; its failure is logged.
TEST(ChangeSubjectTest, AThrowingSubscriberIsLoggedAndTheLaterOnesStillReceiveTheEvent) {
  vask::logger::testing::LogCapture log;
  ChangeSubject subject(log.Logger());
  Seen first, last;
  subject.Register(first.Make());
  subject.Register(vask::observer::subscriber::New([](const std::any&) { throw std::runtime_error("quota busy"); }));
  // An int has no what(), so the log line for this subscriber is expected to read "unknown
  // exception" where the one before shows its own message.
  subject.Register(vask::observer::subscriber::New([](const std::any&) { throw 7; }));
  subject.Register(last.Make());
  EXPECT_NO_THROW(subject.Publish(Event{.action = Action::kDelete, .shared_drive = Drive("docs")}));
  // The second publication shows that throwing does not unregister a subscriber: the log check for
  // drive team expects a message from the one that throws 7.
  EXPECT_NO_THROW(subject.Publish(Event{.action = Action::kCreate, .shared_drive = Drive("team")}));
  EXPECT_EQ(first.Names(), (std::vector<std::string>{"docs", "team"}));
  EXPECT_EQ(last.Names(), (std::vector<std::string>{"docs", "team"}));
  EXPECT_EQ(log.Count("shared drive change subscriber err (delete of drive docs): quota busy"), 1);
  EXPECT_EQ(log.Count("shared drive change subscriber err (create of drive team): unknown exception"), 1);
}

// A publication that overtakes another one still running must not change
// what the slower one hands its remaining subscribers.
TEST(ChangeSubjectTest, OvertakingPublicationLosesNoEvent) {
  ChangeSubject subject;
  std::latch first_entered(1);
  std::latch overtaken(1);
  // exchange returns false to its first caller only, so one publication waits and the next passes
  // through. If both waited, the main thread would block inside Publish and never reach the
  // count_down that frees them.
  std::atomic<bool> blocked_once{false};
  Seen first;
  Seen second;
  subject.Register(first.Make([&](const Event&) {
    if (!blocked_once.exchange(true)) {
      first_entered.count_down();
      overtaken.wait();
    }
  }));
  subject.Register(second.Make());

  std::thread slow([&] { subject.Publish(Event{.action = Action::kDelete, .shared_drive = Drive("one")}); });
  // Ensures that "one" is already inside the first subscriber, and has not reached the second,
  // before "two" is published.
  first_entered.wait();
  subject.Publish(Event{.action = Action::kDelete, .shared_drive = Drive("two")});
  // Comes after Publish has returned, so both subscribers have had "two" while "one" is still on
  // its way to the second. Releasing earlier would let "one" finish first and test nothing.
  overtaken.count_down();
  slow.join();

  auto names = second.Names();
  // A multiset ignores arrival order but keeps duplicates, so "two" received twice in place of
  // "one" fails here.
  EXPECT_EQ(std::multiset<std::string>(names.begin(), names.end()), (std::multiset<std::string>{"one", "two"}));
  names = first.Names();
  EXPECT_EQ(std::multiset<std::string>(names.begin(), names.end()), (std::multiset<std::string>{"one", "two"}));
}

TEST(ChangeSubjectTest, TwentyConcurrentPublicationsReachASubscriberOnceEach) {
  constexpr int kPublications = 20;
  ChangeSubject subject;
  Seen slow;
  Seen fast;
  // A subscriber that takes a moment makes the publications overlap.
  subject.Register(slow.Make([](const Event&) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }));
  subject.Register(fast.Make());

  // The count equals the number of threads: the twentieth arrival releases them together, after
  // each has built its event.
  std::latch start(kPublications);
  {
    // jthread joins in its destructor, so the end of this block waits for the publishers and the
    // names read below are final.
    std::vector<std::jthread> publishers;
    for (int i = 0; i < kPublications; ++i) {
      publishers.emplace_back([&, i] {
        Event e{.action = Action::kDelete, .shared_drive = Drive("drive-" + std::to_string(i))};
        start.arrive_and_wait();
        subject.Publish(std::move(e));
      });
    }
  }
  for (const Seen* seen : {&slow, &fast}) {
    auto names = seen->Names();
    // Both checks are needed. If one drive came twice and another never, the size would still be
    // 20 but the set would hold 19.
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kPublications));
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), static_cast<std::size_t>(kPublications));
  }
}

// An owner that goes while change events wait to be published (the
// manager's publishing queue) is never called again: its subscription closes
// as it goes, the publication under way skips it, and the subject drops it.
TEST(ChangeSubjectTest, AnOwnerDestroyedWhileEventsAreQueuedReceivesNoneOfThem) {
  constexpr int kQueued = 100;
  // What the owner's callback touches lives outside it, so a call after its
  // end shows without a sanitizer.
  std::atomic<int> calls{0};
  // A probe for the callback's lifetime: the lambda inside the subscriber holds a copy, so the use
  // count returns to 1 once that lambda is destroyed.
  auto held = std::make_shared<int>(0);
  class Owner {
   public:
    Owner(ChangeSubject& subject, std::atomic<int>& calls, std::shared_ptr<int> held)
        : calls_(calls), on_change_(subject, [this, held](const std::any&) { ++calls_; }) {}

   private:
    std::atomic<int>& calls_;
    // Members are destroyed in reverse order, so the subscription closes while the rest of the
    // owner, which the callback reaches through this, still exists.
    vask::observer::subscriber::Subscription on_change_;  // last member
  };

  ChangeSubject subject;
  std::latch entered(1), release(1);
  Seen gate;
  // Registered before the owner, so drive-0 stops here ahead of the owner's turn. That makes the
  // expected count of zero calls certain and not a matter of timing.
  subject.Register(gate.Make([&](const Event& e) {
    if (e.shared_drive.name == "drive-0") {
      entered.count_down();
      release.wait();
    }
  }));
  auto owner = std::make_unique<Owner>(subject, calls, held);

  std::deque<Event> queue;
  for (int i = 0; i < kQueued; ++i) {
    queue.push_back(Event{.action = Action::kDelete, .shared_drive = Drive("drive-" + std::to_string(i))});
  }
  // The queue belongs to this thread from here on; the main thread does not touch it again, so it
  // needs no lock.
  std::thread publisher([&] {
    for (; !queue.empty(); queue.pop_front()) subject.Publish(queue.front());
  });
  entered.wait();  // the first publication holds the owner's subscriber
  // Runs between the two latches, while the publication of drive-0 is still inside gate.
  owner.reset();
  release.count_down();
  publisher.join();

  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(gate.Names().size(), static_cast<std::size_t>(kQueued));
  // Owner and its constructor argument are gone by now, so a count above 1 could only come from
  // the callback's copy.
  EXPECT_EQ(held.use_count(), 1) << "the subject still holds the closed subscriber";
}

TEST(ChangeSubjectTest, OnePublisherKeepsItsOrder) {
  ChangeSubject subject;
  Seen seen;
  subject.Register(seen.Make());
  std::vector<std::string> want;
  // Publishes from a second thread with no start signal, so the amount of overlap varies; the test
  // asserts only the order of the main thread's own events, d0 to d49.
  std::thread other([&] {
    for (int i = 0; i < 50; ++i) subject.Publish(Event{.action = Action::kUpdate, .shared_drive = Drive("noise")});
  });
  for (int i = 0; i < 50; ++i) {
    want.push_back("d" + std::to_string(i));
    subject.Publish(Event{.action = Action::kCreate, .shared_drive = Drive(want.back())});
  }
  other.join();
  std::vector<std::string> mine;
  for (const auto& n : seen.Names()) {
    // Drops the other thread's events, whose places among the rest are not fixed.
    if (n != "noise") mine.push_back(n);
  }
  EXPECT_EQ(mine, want);
}

}  // namespace
}  // namespace sundrel::shareddriveevent
