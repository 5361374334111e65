/*
 * Stands in for the task runtime by handing out tasks and data deletions that write what they were
 * asked into one shared record. The manager opens a task, the task yields a deletion for an
 * entity, and all three hold the same record by reference, so the test must keep it alive longer
 * than them. Its mutex covers calls from a worker or scheduler thread; a test reads the fields
 * without it once that thread is joined.
 */
#pragma once

// Test support: a task manager whose tasks record what the scheduler and
// the retention worker ask of them, and delete snapshot rows through the
// real store so that the worker's passes can be checked on PostgreSQL.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/protect/m365backup/jobs/service.h"
#include "internal/protect/m365backup/store/task_db.h"
#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::jobs::testing {

struct Record {
  std::mutex mu;
  std::map<std::string, std::vector<int>> triggers;  // task id -> priorities
  std::vector<std::string> ranges;                    // "entity:low-high"
  std::map<std::string, std::int64_t> sizes;           // entity -> stored size
  std::set<std::string> failing_open;                  // task ids whose open fails
  // Counts down with each range that succeeds: 1 lets one range pass and fails the later ones, 0
  // fails at once, and a negative value never fails.
  int fail_range_after = -1;                           // ranges that succeed before one fails
  int closes = 0;
};

class FakeDeletion : public DataDeletion {
 public:
  FakeDeletion(Record& r, std::string entity) : r_(r), entity_(std::move(entity)) {}
  void DeleteDataInVersionRange(const vask::ctx::Context&, std::uint64_t low, std::uint64_t high) override {
    std::lock_guard lock(r_.mu);
    // The counter stays at 0 after this throw, so further ranges fail too until the test resets
    // it. A failed range is not recorded.
    if (r_.fail_range_after == 0) throw vask::errors::Internal("disk gone");
    if (r_.fail_range_after > 0) --r_.fail_range_after;
    r_.ranges.push_back(entity_ + ":" + std::to_string(low) + "-" + std::to_string(high));
  }
  std::int64_t GetTotalSize(const vask::ctx::Context&) override { return 4242; }
  void Close() override {
    std::lock_guard lock(r_.mu);
    ++r_.closes;
  }

 private:
  Record& r_;
  std::string entity_;
};

class FakeTask : public ServiceTask {
 public:
  // The id is passed to the store before it is moved into its own member; the members are declared
  // in that order.
  FakeTask(Record& r, std::shared_ptr<vask::database::DB> db, std::string id)
      : r_(r), tdb_(std::move(db), id), id_(std::move(id)) {}
  void TriggerBackup(int priority) override {
    std::lock_guard lock(r_.mu);
    r_.triggers[id_].push_back(priority);
  }
  std::unique_ptr<DataDeletion> GetServiceRetentionManager(const std::string& entity_id, model::M365Service) override {
    return std::make_unique<FakeDeletion>(r_, entity_id);
  }
  void DeleteSnapshotsByVersions(model::EntityType type, const std::string& entity_id, model::M365Service service,
                                 const std::vector<std::uint64_t>& versions) override {
    tdb_.DeleteSnapshotsByVersions({type, entity_id, service}, versions);
  }
  void UpdateTotalSize(model::EntityType type, const std::string& entity_id, model::M365Service service,
                       std::int64_t size) override {
    // The real row is written first, so a size appears in the record only when the store accepted
    // it.
    tdb_.UpdateTotalSize({type, entity_id, service}, size);
    std::lock_guard lock(r_.mu);
    r_.sizes[entity_id] = size;
  }

 private:
  Record& r_;
  store::TaskDB tdb_;
  std::string id_;
};

class FakeManager : public TaskManager {
 public:
  FakeManager(Record& r, std::shared_ptr<vask::database::DB> db) : r_(r), db_(std::move(db)) {}
  std::shared_ptr<ServiceTask> OpenTask(const std::string& task_id) override {
    {
      // The lock ends with this block, before the task is built.
      std::lock_guard lock(r_.mu);
      if (r_.failing_open.count(task_id)) throw vask::errors::Internal("get task config: broken");
    }
    return std::make_shared<FakeTask>(r_, db_, task_id);
  }

 private:
  Record& r_;
  std::shared_ptr<vask::database::DB> db_;
};

}  // namespace sundrel::protect::m365backup::jobs::testing
