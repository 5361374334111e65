#pragma once

// Runs SMART self-tests with smartctl (through sudo), follows each running
// test once a second until the disk reports an outcome, records every test
// in disk_smart_test_histories, and after a restart takes up the tests that
// were still running. At most one test runs per slot key: the slot ID for a
// disk slot, "cache-<slot>" for a cache slot.
//
//   SmartTestManager m(logger, NewSmartTestDBRepository(db));
//   auto t = m.StartTest(ctx, kSmartTestTypeQuick, "3", false, "sda", "S1", on_update);
//   ...
//   m.Stop();   // ends the poll tasks; running tests stay inProgress

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/storage/model.h"
#include "internal/storage/repository.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"

namespace sundrel::storage {

class EventBus;
struct DiskSmartTestUpdatedEvent;

// A test that runs, or a finished one handed to the update callback.
struct RunningSmartTest {
  SmartTestDB record;
  std::string device;
};
using SmartTestUpdateFunc = std::function<void(const RunningSmartTest&)>;

// What one status report says.
struct SmartTestStatusUpdate {
  SmartTestStatus status;
  SmartTestResult result;
  int progress = 0;
};

// Reads a smartctl JSON report: the update and whether the test has ended;
// no update (and ended) when the report does not decode.
std::pair<std::optional<SmartTestStatusUpdate>, bool> ParseSmartTestStatusJSON(
    const std::string& output, const SmartTestType& type, const vask::logger::Logger& logger);

// Whether the disk can run self-tests ("smartctl -c -j"); false for an
// empty device and on any failure.
bool CheckSmartTestSupported(const std::string& device);

// The key of a slot in the running tests.
std::string SmartTestSlotKey(const std::string& slot_id, bool is_cache_slots);

// The manager's intervals and limits; tests shorten them.
struct SmartTestTiming {
  std::chrono::milliseconds poll_interval{1000};
  std::chrono::milliseconds lookup_delay{1000};  // between disk lookups in Restore
  std::chrono::seconds start_timeout{30};
  std::chrono::seconds abort_timeout{30};
  std::chrono::seconds status_timeout{10};
};

class SmartTestManager {
 public:
  using Timing = SmartTestTiming;
  // The device name, serial, and whether the disk is known with a device.
  using LookupFunc = std::function<std::tuple<std::string, std::string, bool>(const std::string& slot_id, bool is_cache)>;

  SmartTestManager(vask::logger::Logger logger, std::shared_ptr<SmartTestDBRepository> repo, Timing timing = {});
  ~SmartTestManager();
  SmartTestManager(const SmartTestManager&) = delete;
  SmartTestManager& operator=(const SmartTestManager&) = delete;

  // Starts a test; throws ErrTaskIsProcessing (wrapped) when one runs on
  // the slot, or the tool's failure with its output.
  RunningSmartTest StartTest(const vask::ctx::Context& ctx, const SmartTestType& type, const std::string& slot_id,
                             bool is_cache_slots, const std::string& device, const std::string& serial,
                             SmartTestUpdateFunc update);
  void CancelTest(const vask::ctx::Context& ctx, const SmartTestType& type, const std::string& slot_id,
                  bool is_cache_slots, const std::string& device, const std::string& aborted_by);
  std::optional<SmartTestType> IsTestRunning(const std::string& slot_id, bool is_cache_slots) const;
  std::vector<SmartTestDB> GetSmartTestHistory(const vask::ctx::Context& ctx, const std::string& slot_id,
                                               bool is_cache_slots, const std::string& serial, int limit);
  // Resumes the tests a former run left inProgress.
  void Restore(const LookupFunc& lookup, SmartTestUpdateFunc update);
  // Ends every poll task without touching the database.
  void Stop();

 private:
  struct Running;
  void Poll(std::stop_token stop, std::shared_ptr<Running> test);
  std::pair<std::optional<SmartTestStatusUpdate>, bool> CheckTestStatus(const std::string& device,
                                                                        const SmartTestType& type);
  void StartPoll(const std::shared_ptr<Running>& test);
  void MarkTestCompleted(SmartTestDB row, const SmartTestStatusUpdate& update, const SmartTestUpdateFunc& update_fn);
  void MarkTestInterrupted(SmartTestDB row, const SmartTestUpdateFunc& update_fn);
  void SaveHistory(SmartTestDB& row);

  vask::logger::Logger logger_;
  std::shared_ptr<SmartTestDBRepository> repo_;
  Timing timing_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Running>> running_;
  std::vector<std::jthread> pollers_;
};

// Publishes "disk.smart.test.updated" for the test `rec`; `event` holds the
// disk's type and serial. Logged before and after.
void PublishSmartTestUpdated(EventBus& bus, const vask::logger::Logger& logger, DiskSmartTestUpdatedEvent event,
                             const SmartTestDB& rec);

}  // namespace sundrel::storage
