/*
 * Tests the bus through its public calls: which published records reach a subscriber, in what
 * order subscribers run, and how an Event publishes the record it holds. A subject compares a new
 * value with the one it holds, so the initial value given to AddSubject decides whether the first
 * publish is delivered.
 */
#include "internal/storage/event_bus.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::storage {
namespace {

using vask::observer::subscriber::New;

// Records made here differ in usage alone, so usage decides whether two of them are equal.
PoolUsageChangedEvent Usage(std::uint64_t usage) { return PoolUsageChangedEvent{1, "p1", 100, usage}; }

TEST(EventBusTest, Delivery) {
  struct Case {
    std::string name;
    std::function<void(EventBus& bus, const std::shared_ptr<vask::observer::subscriber::Subscriber>& s)> steps;
    std::vector<std::uint64_t> want;  // usages delivered
  };
  const std::string kName(kEventPoolUsageChanged);
  const Case cases[] = {
      {"zero record right after registration delivers nothing",
       [&](EventBus& bus, auto s) {
         bus.AddSubject(kName, PoolUsageChangedEvent{});
         bus.Observable(kName)->Register(s);
         // The subject already holds a zero record, so this one is equal and is dropped.
         bus.Publish(kName, PoolUsageChangedEvent{});
       },
       {}},
      {"an equal record in a row is delivered once",
       [&](EventBus& bus, auto s) {
         bus.AddSubject(kName, PoolUsageChangedEvent{});
         bus.Observable(kName)->Register(s);
         bus.Publish(kName, Usage(5));
         bus.Publish(kName, Usage(5));
         bus.Publish(kName, Usage(6));
         // Only the last value is compared: 5 follows 6 and is delivered again.
         bus.Publish(kName, Usage(5));
       },
       {5, 6, 5}},
      {"an unregistered name delivers nothing, registering on it succeeds",
       [&](EventBus& bus, auto s) {
         // The bus returns a new subject here and does not keep it, so the subscriber sits on an
         // object that no publish can reach.
         bus.Observable("pool.unknown")->Register(s);
         bus.Publish("pool.unknown", Usage(1));
         // The detached subject stays detached after the name is added.
         bus.AddSubject("pool.unknown", PoolUsageChangedEvent{});
         bus.Publish("pool.unknown", Usage(2));
       },
       {}},
      {"a second AddSubject keeps the old value",
       [&](EventBus& bus, auto s) {
         bus.AddSubject(kName, Usage(7));
         // Ignored because the name exists. Had 8 replaced 7, the publishes below would deliver 7
         // and then 8.
         bus.AddSubject(kName, Usage(8));
         bus.Observable(kName)->Register(s);
         bus.Publish(kName, Usage(7));  // equal to the kept value
         bus.Publish(kName, Usage(8));
       },
       {8}},
      {"an unregistered subscriber is not called",
       [&](EventBus& bus, auto s) {
         bus.AddSubject(kName, PoolUsageChangedEvent{});
         bus.Observable(kName)->Register(s);
         bus.Publish(kName, Usage(1));
         // Works only because Observable returns the same stored subject as it did for Register.
         bus.Observable(kName)->Unregister(s);
         bus.Publish(kName, Usage(2));
       },
       {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new bus and list, so no held value carries over to the next one.
    auto bus = NewEventBus();
    std::vector<std::uint64_t> got;
    // The cast throws if a record of another type arrives.
    auto s = New([&](const std::any& v) { got.push_back(std::any_cast<const PoolUsageChangedEvent&>(v).usage); });
    c.steps(*bus, s);
    EXPECT_EQ(got, c.want);
  }
}

TEST(EventBusTest, SubscribersRunInOrderAndMayPublishAndAddSubjects) {
  auto bus = NewEventBus();
  bus->AddSubject(kEventPoolAdded, PoolAddedEvent{});
  bus->AddSubject(kEventPoolStatusChanged, PoolStatusChangedEvent{});
  std::vector<std::string> order;
  bus->Observable(kEventPoolAdded)->Register(New([&](const std::any& v) {
    order.push_back("first");
    const auto& added = std::any_cast<const PoolAddedEvent&>(v);
    // Runs the status subscriber to its end before this callback goes on, which puts "nested p1"
    // ahead of "second".
    bus->Publish(kEventPoolStatusChanged, PoolStatusChangedEvent{.pool_id = added.pool_id, .status = "mounting"});
    // Adding a subject takes the bus lock exclusively, so this would block if Publish still held
    // the lock while subscribers run.
    bus->AddSubject(kEventPoolRemoved, PoolRemovedEvent{});
  }));
  bus->Observable(kEventPoolAdded)->Register(New([&](const std::any&) { order.push_back("second"); }));
  bus->Observable(kEventPoolStatusChanged)->Register(New([&](const std::any& v) {
    order.push_back("nested " + std::any_cast<const PoolStatusChangedEvent&>(v).pool_id);
  }));

  bus->Publish(kEventPoolAdded, PoolAddedEvent{.pool_id = "p1", .status = "successful"});
  EXPECT_EQ(order, (std::vector<std::string>{"first", "nested p1", "second"}));
}

TEST(EventBusTest, EventOfPublishesItsRecord) {
  auto bus = NewEventBus();
  // The subject starts with an empty record, so the one for p2 differs and gets delivered.
  bus->AddSubject(kEventPoolRemoved, PoolRemovedEvent{});
  std::vector<std::string> got;
  bus->Observable(kEventPoolRemoved)->Register(New([&](const std::any& v) {
    got.push_back(std::any_cast<const PoolRemovedEvent&>(v).pool_id);
  }));
  Event e = Event::Of(kEventPoolRemoved, PoolRemovedEvent{.pool_number = 2, .pool_id = "p2", .status = "failed"});
  EXPECT_EQ(e.Name(), "pool.removed");
  ASSERT_NE(e.RecordAs<PoolRemovedEvent>(), nullptr);
  // The type must match exactly; any other gives null, not a cast.
  EXPECT_EQ(e.RecordAs<PoolAddedEvent>(), nullptr);
  // Fields left unset, like poolOldStatus, are written too.
  EXPECT_EQ(e.Text(), R"({"poolNumber":2,"poolId":"p2","poolOldStatus":"","status":"failed"})");
  // Publishes a copy of the record under the event's own name, so the event keeps its record.
  e.PublishOn(*bus);
  EXPECT_EQ(got, std::vector<std::string>{"p2"});
}

}  // namespace
}  // namespace sundrel::storage
