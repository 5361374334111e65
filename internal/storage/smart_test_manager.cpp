/*
 * Runs SMART self-tests through smartctl and follows each on its own thread until the tool reports
 * an end. StartTest reserves the slot in running_, launches the test and hands it to StartPoll.
 * Poll turns smartctl's JSON into status changes, passes them to the test's callback, saves the
 * final row and frees the slot. CancelTest only sends the abort and leaves the closing status to
 * that poll. Stop ends the threads but not the tests on the disks, so Restore can later pick up
 * the rows still marked in progress.
 */
#include "internal/storage/smart_test_manager.h"

#include <algorithm>
#include <condition_variable>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/storage/command.h"
#include "internal/storage/errors.h"
#include "internal/storage/event_bus.h"
#include "vask/strings/strings.h"

namespace sundrel::storage {
namespace {

using vask::errors::Error;

constexpr int kRestoreLookups = 5;

// The device goes last and must be the bare name: {"-a", "-j"} with sda gives sudo smartctl -a -j
// /dev/sda.
Command Smartctl(const vask::ctx::Context& ctx, std::vector<std::string> args, const std::string& device) {
  std::vector<std::string> argv{"smartctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("/dev/" + device);
  return BuildCommand(ctx, "sudo", std::move(argv));
}

bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// dump() escapes line breaks, which keeps a log entry on one line. It throws on invalid UTF-8,
// which text taken from parsed JSON cannot hold.
std::string Quote(const std::string& s) { return nlohmann::json(s).dump(); }

}  // namespace

// Owned jointly by running_ and the poll thread, so erasing the map entry leaves a poll's object
// alive. device and update are set before the object is shared and not changed later, so they may
// be read without mu.
struct SmartTestManager::Running {
  std::mutex mu;  // guards record: the poll task and CancelTest both touch it
  SmartTestDB record;
  std::string device;
  std::stop_source poll;
  SmartTestUpdateFunc update;

  // Locks mu itself, and std::mutex is not recursive: call it with mu released.
  RunningSmartTest Snapshot() {
    std::lock_guard lock(mu);
    return RunningSmartTest{record, device};
  }
};

// Keeps cache bays apart from disk bays of the same number: slot 3 gives "3", cache slot 3 gives
// "cache-3". Insert, find and erase on running_ must use this same key.
std::string SmartTestSlotKey(const std::string& slot_id, bool is_cache_slots) {
  return is_cache_slots ? fmt::format("cache-{}", slot_id) : slot_id;
}

// The bool says whether polling is over, not whether the test went well. An unreadable report
// gives nullopt with true, so check the optional before using the status.
std::pair<std::optional<SmartTestStatusUpdate>, bool> ParseSmartTestStatusJSON(const std::string& output,
                                                                               const SmartTestType& type,
                                                                               const vask::logger::Logger& logger) {
  int remaining = 0, value = 0;
  std::string text;
  bool passed = false;
  try {
    nlohmann::json doc = nlohmann::json::parse(output);
    // at() throws when the self-test block is absent, which ends in nullopt; the fields below fall
    // back to 0, empty or false when missing.
    const nlohmann::json& status = doc.at("ata_smart_data").at("self_test").at("status");
    value = status.value("value", 0);
    text = status.value("string", std::string());
    passed = status.value("passed", false);
    if (status.contains("remaining_percent") && !status["remaining_percent"].is_null()) {
      remaining = status["remaining_percent"].get<int>();
    }
  } catch (const std::exception& e) {
    logger.Errorf("failed to parse smartctl JSON output: {}, output: {}", e.what(), output);
    return {std::nullopt, true};
  }
  logger.Debugf("smartctl JSON output: {}", output);
  std::string lower = vask::strings::ToLowerAscii(text);
  // One sign of a running test is enough, and it outranks passed. With remaining 30 the progress
  // is 70. With remaining 0 and value 249 (0xF9), 249 >> 4 is 15, so the test still counts as
  // running, at progress 100.
  if (remaining >= 1 || Contains(lower, "in progress") || (value >> 4) == 15) {
    if (remaining == 0) {
      logger.Infof("smartctl transitional state: 0% remaining but still in-progress (ATA value=0x{:X}, string={})",
                   value, Quote(text));
    }
    return {SmartTestStatusUpdate{std::string(kSmartTestStatusInProgress), "", std::max(0, 100 - remaining)}, false};
  }
  SmartTestStatusUpdate u{"", "", 100};
  if (passed) {
    u.status = kSmartTestStatusSuccessful;
    u.result = kSmartTestResultOptimal;
  } else {
    logger.Infof("smartctl raw status: value=0x{:X} string={} remainingPct={} passed={}", value, Quote(text), remaining,
                 passed);
    // The first matching phrase wins: a text with both "interrupted" and "by host" counts as
    // interrupted, not cancelled. A text that matches nothing, even an empty one, is a failure
    // needing attention.
    if (Contains(lower, "read failure") || Contains(lower, "electrical failure") || Contains(lower, "unknown failure")) {
      u = {std::string(kSmartTestStatusFailed), std::string(kSmartTestResultAttentionRequired), 100};
    } else if (Contains(lower, "interrupted") || Contains(lower, "host reset")) {
      u = {std::string(kSmartTestStatusFailed), std::string(kSmartTestResultInterrupted), 100};
    } else if (Contains(lower, "aborted") || Contains(lower, "by host")) {
      u = {std::string(kSmartTestStatusCancelled), std::string(kSmartTestResultAborted), 100};
    } else if (Contains(lower, "completed without error")) {
      u = {std::string(kSmartTestStatusSuccessful), std::string(kSmartTestResultOptimal), 100};
    } else {
      u = {std::string(kSmartTestStatusFailed), std::string(kSmartTestResultAttentionRequired), 100};
    }
    // A quick test with a read failure stays failed, but its result becomes the advice to run the
    // extended test. Interrupted and aborted results pass unchanged.
    if (type == kSmartTestTypeQuick && u.result == kSmartTestResultAttentionRequired) {
      u.result = kSmartTestResultExtendedTestRecommended;
    }
  }
  logger.Infof("smartctl completed: status={} result={} string={}", u.status, u.result, Quote(text));
  return {u, true};
}

// Blocks for up to ten seconds and gives false for anything short of a clear yes. Unlike in
// CheckTestStatus, a failed run is final here even if it printed a report.
bool CheckSmartTestSupported(const std::string& device) {
  if (device.empty()) return false;
  CommandResult r = Smartctl(vask::ctx::Background().WithTimeout(std::chrono::seconds(10)), {"-c", "-j"}, device)
                        .CombinedOutput();
  if (!r.Ok()) return false;
  try {
    nlohmann::json doc = nlohmann::json::parse(r.output);
    return doc.at("ata_smart_data").at("capabilities").at("self_tests_supported").get<bool>();
  } catch (const std::exception&) {
    return false;
  }
}

SmartTestManager::SmartTestManager(vask::logger::Logger logger, std::shared_ptr<SmartTestDBRepository> repo,
                                   Timing timing)
    : logger_(std::move(logger)), repo_(std::move(repo)), timing_(timing) {}

SmartTestManager::~SmartTestManager() { Stop(); }

std::optional<SmartTestType> SmartTestManager::IsTestRunning(const std::string& slot_id, bool is_cache_slots) const {
  std::lock_guard lock(mu_);
  auto it = running_.find(SmartTestSlotKey(slot_id, is_cache_slots));
  if (it == running_.end()) return std::nullopt;
  // The order is mu_ first, then the test's mutex. Taking mu_ while holding a test's mutex could
  // deadlock with this.
  std::lock_guard rlock(it->second->mu);
  return it->second->record.type;
}

RunningSmartTest SmartTestManager::StartTest(const vask::ctx::Context& ctx, const SmartTestType& type,
                                             const std::string& slot_id, bool is_cache_slots,
                                             const std::string& device, const std::string& serial,
                                             SmartTestUpdateFunc update) {
  // A cheap early refusal only; the emplace below decides between requests that arrive together.
  if (auto running = IsTestRunning(slot_id, is_cache_slots)) {
    throw Error(fmt::format("start SMART test: slotID={}, isCacheSlots={}, type={}, err", slot_id, is_cache_slots,
                            *running),
                ErrTaskIsProcessing());
  }
  Time now = std::chrono::system_clock::now();
  const char* tool_type = type == kSmartTestTypeQuick ? "short" : "long";
  logger_.Infof("starting SMART test: slotID={}, testType={}, device={}, serial={}, isCacheSlots={}", slot_id, type,
                device, serial, is_cache_slots);
  auto test = std::make_shared<Running>();
  test->record.slot_id = slot_id;
  test->record.serial = serial;
  test->record.is_cache_slots = is_cache_slots;
  test->record.type = type;
  test->record.status = kSmartTestStatusInProgress;
  test->record.created_at = now;
  test->device = device;
  test->update = std::move(update);
  const std::string key = SmartTestSlotKey(slot_id, is_cache_slots);
  {
    std::lock_guard lock(mu_);
    // Reserves the slot before the tool runs. If two requests both passed the first check, one
    // inserts and the other gets inserted == false and throws, so it never reaches smartctl.
    auto [it, inserted] = running_.emplace(key, test);
    if (!inserted) {
      std::string other;
      {
        std::lock_guard rlock(it->second->mu);
        other = it->second->record.type;
      }
      throw Error(fmt::format("SMART test already running: slotID={}, isCacheSlots={}, type={}, err", slot_id,
                              is_cache_slots, other),
                  ErrTaskIsProcessing());
    }
  }
  // Starting a test has a limit of its own, so a hanging tool cannot hold
  // the request.
  CommandResult r = Smartctl(ctx.WithTimeout(timing_.start_timeout), {"-t", tool_type}, device).CombinedOutput();
  // The reservation is dropped first, so this attempt no longer blocks the slot when the callback
  // runs. The failure is still stored as a row and reported before the throw.
  if (!r.Ok()) {
    {
      std::lock_guard lock(mu_);
      auto it = running_.find(key);
      // The pointers are compared because Restore may have put another test under this key.
      if (it != running_.end() && it->second == test) running_.erase(it);
    }
    {
      std::lock_guard rlock(test->mu);
      test->record.status = kSmartTestStatusFailed;
      test->record.result = kSmartTestResultFailed;
      test->record.finished_at = std::chrono::system_clock::now();
    }
    try {
      std::lock_guard rlock(test->mu);
      repo_->Create(ctx, test->record);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to create failed SMART test record: {}", e.what());
    }
    if (test->update) test->update(test->Snapshot());
    throw Error(fmt::format("create SMART test err: {}, {}", r.error->what(), r.output), *r.error);
  }
  try {
    // CancelTest can already find this test through running_ and write aborted_by, hence the lock.
    std::lock_guard rlock(test->mu);
    repo_->Create(ctx, test->record);
  } catch (const std::exception& e) {
    // The disk is already testing, so a failed write does not end the test: polling goes on and
    // Poll saves the row at the end.
    logger_.Errorf("failed to create SMART test history record: {}", e.what());
  }
  StartPoll(test);
  return test->Snapshot();
}

// Returning normally means smartctl accepted the abort, not that the test has ended. The slot
// stays taken until a poll reads the outcome, for instance "aborted", which becomes cancelled. A
// slot without a test throws kNotFound, a different type Invalid.
void SmartTestManager::CancelTest(const vask::ctx::Context& ctx, const SmartTestType& type, const std::string& slot_id,
                                  bool is_cache_slots, const std::string& device, const std::string& aborted_by) {
  const std::string key = SmartTestSlotKey(slot_id, is_cache_slots);
  std::shared_ptr<Running> test;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(key);
    if (it != running_.end()) test = it->second;
  }
  if (!test) throw vask::errors::Error(vask::errors::Kind::kNotFound, fmt::format("no SMART test running for slot {}", key));
  SmartTestType running_type;
  {
    std::lock_guard rlock(test->mu);
    running_type = test->record.type;
  }
  if (running_type != type) {
    throw vask::errors::Invalid(fmt::format("test type mismatch: expected {}, got {}", type, running_type));
  }
  // Who cancelled is known before the abort is sent: a poll that sees the
  // aborted test right after "-X" must find it already.
  std::string previous;
  {
    std::lock_guard rlock(test->mu);
    previous = std::exchange(test->record.aborted_by, aborted_by);
  }
  CommandResult r = Smartctl(ctx.WithTimeout(timing_.abort_timeout), {"-X"}, device).CombinedOutput();
  if (!r.Ok()) {
    {
      std::lock_guard rlock(test->mu);
      // The test goes on, so the name must not stay: a later abort would be credited to a caller
      // whose request failed.
      test->record.aborted_by = previous;
    }
    logger_.Errorf("failed to cancel SMART test: {}, {}", r.error->what(), r.output);
    throw Error(fmt::format("cancel SMART test err: {}, {}", r.error->what(), r.output), *r.error);
  }
}

std::vector<SmartTestDB> SmartTestManager::GetSmartTestHistory(const vask::ctx::Context& ctx,
                                                              const std::string& slot_id, bool is_cache_slots,
                                                              const std::string& serial, int limit) {
  try {
    return repo_->GetBySlotID(ctx, slot_id, is_cache_slots, serial, limit);
  } catch (const std::exception& e) {
    throw Error("failed to get SMART test history", e);
  }
}

// Polls and Restore have no request behind them, so a background context with status_timeout
// bounds the run. Output that is not JSON comes back as nullopt and finished, which Poll records
// as failed and Restore as interrupted.
std::pair<std::optional<SmartTestStatusUpdate>, bool> SmartTestManager::CheckTestStatus(const std::string& device,
                                                                                       const SmartTestType& type) {
  CommandResult r =
      Smartctl(vask::ctx::Background().WithTimeout(timing_.status_timeout), {"-a", "-j"}, device).CombinedOutput();
  // The tool reports disk problems through its exit status while still
  // printing the whole report.
  if (!r.Ok()) logger_.Warnf("check SMART test status: {}, {}", r.error->what(), r.output);
  return ParseSmartTestStatusJSON(r.output, type, logger_);
}

void SmartTestManager::StartPoll(const std::shared_ptr<Running>& test) {
  std::lock_guard lock(mu_);
  // Poll watches the test's own stop source, not the jthread's token, so Restore can end a single
  // poll. pollers_ keeps the thread until Stop joins it.
  pollers_.emplace_back([this, test](std::stop_token) { Poll(test->poll.get_token(), test); });
}

void SmartTestManager::Poll(std::stop_token stop, std::shared_ptr<Running> test) {
  std::mutex m;
  std::condition_variable_any cv;
  for (;;) {
    {
      std::unique_lock lock(m);
      // The predicate is always false, so a stray wake-up does not shorten the wait, while a stop
      // request ends it at once. The first check comes one interval after the start.
      cv.wait_for(lock, stop, timing_.poll_interval, [] { return false; });
    }
    if (stop.stop_requested()) return;  // the row stays inProgress for Restore
    std::string device;
    SmartTestType type;
    {
      std::lock_guard rlock(test->mu);
      device = test->device;
      type = test->record.type;
    }
    // Runs without the test's mutex: smartctl may take up to status_timeout, and CancelTest or
    // IsTestRunning would block meanwhile. Stop has to wait for a check under way.
    auto [update, finished] = CheckTestStatus(device, type);
    {
      std::lock_guard rlock(test->mu);
      if (update) {
        test->record.status = update->status;
        test->record.progress = update->progress;
        if (finished) {
          test->record.finished_at = std::chrono::system_clock::now();
          test->record.result = update->result;
        }
      } else {
        logger_.Errorf("smartctl output parse failed for slotID={} device={}: setting result=failed and terminating poll",
                       test->record.slot_id, device);
        test->record.status = kSmartTestStatusFailed;
        test->record.result = kSmartTestResultFailed;
        test->record.finished_at = std::chrono::system_clock::now();
      }
    }
    RunningSmartTest snap = test->Snapshot();
    if (test->update) {
      // No lock is held, so the callback may query the manager. An exception escaping it on this
      // thread would terminate the process.
      test->update(snap);
      if (update) {
        logger_.Infof("updated SMART test status: slotID={}, isCacheSlots={}, testType={}, status={}, progress={}",
                      snap.record.slot_id, snap.record.is_cache_slots, snap.record.type, snap.record.status,
                      snap.record.progress);
      }
    }
    if (!finished) continue;
    // This loop writes only the end state; interim progress reaches the callback alone. The slot
    // is freed after the write, and until then StartTest refuses it.
    SaveHistory(snap.record);
    std::lock_guard lock(mu_);
    auto it = running_.find(SmartTestSlotKey(snap.record.slot_id, snap.record.is_cache_slots));
    if (it != running_.end() && it->second == test) running_.erase(it);
    return;
  }
}

void SmartTestManager::SaveHistory(SmartTestDB& row) {
  try {
    repo_->Save(row);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to save SMART test history: {}", e.what());
  }
}

// Closes a row whose test ended while nothing polled it, so finished_at is the time of discovery.
// The callback gets an empty device name.
void SmartTestManager::MarkTestCompleted(SmartTestDB row, const SmartTestStatusUpdate& update,
                                         const SmartTestUpdateFunc& update_fn) {
  row.status = update.status;
  row.result = update.result;
  row.progress = update.progress;
  row.finished_at = std::chrono::system_clock::now();
  try {
    repo_->Save(row);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to update completed test: {}", e.what());
  }
  logger_.Infof("test completed during service restart: slotID={}, isCacheSlots={}, status={}, result={}", row.slot_id,
                row.is_cache_slots, row.status, row.result);
  if (update_fn) update_fn(RunningSmartTest{row, ""});
}

// Leaves progress at its stored value, as no final reading exists. A failed save does not hold
// back the callback.
void SmartTestManager::MarkTestInterrupted(SmartTestDB row, const SmartTestUpdateFunc& update_fn) {
  row.status = kSmartTestStatusFailed;
  row.result = kSmartTestResultInterrupted;
  row.finished_at = std::chrono::system_clock::now();
  try {
    repo_->Save(row);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to update interrupted test: {}", e.what());
  }
  if (update_fn) update_fn(RunningSmartTest{row, ""});
}

// A row is marked interrupted unless its disk is found, has the stored serial and gives a readable
// status; then a finished test is closed and a running one polled again. Rows are handled in turn
// on the caller's thread: five lookups have four waits between them, so three absent disks cost 12
// lookup delays.
void SmartTestManager::Restore(const LookupFunc& lookup, SmartTestUpdateFunc update) {
  std::vector<SmartTestDB> rows;
  try {
    rows = repo_->GetLatestPerSlot(std::string(kSmartTestStatusInProgress));
  } catch (const std::exception& e) {
    logger_.Errorf("failed to get in-progress tests from db: {}", e.what());
    return;
  }
  if (rows.empty()) return;
  for (const SmartTestDB& row : rows) {
    std::string device, serial;
    bool found = false;
    for (int attempt = 1; attempt <= kRestoreLookups; ++attempt) {
      std::tie(device, serial, found) = lookup(row.slot_id, row.is_cache_slots);
      if (found) break;
      if (attempt < kRestoreLookups) {
        logger_.Infof("disk not found for in-progress test: slotID={}, isCacheSlots={}, retrying in {}ms ({}/{})",
                      row.slot_id, row.is_cache_slots, timing_.lookup_delay.count(), attempt, kRestoreLookups);
        std::this_thread::sleep_for(timing_.lookup_delay);
      }
    }
    if (!found) {
      logger_.Warnf("device not found for in-progress test after {} retries: slotID={}, marking as interrupted",
                    kRestoreLookups, row.slot_id);
      MarkTestInterrupted(row, update);
      continue;
    }
    // Another disk in the bay would report its own self-test, which says nothing about the stored
    // one.
    if (serial != row.serial) {
      logger_.Warnf(
          "serial mismatch for in-progress test: slotID={}, isCacheSlots={}, expected={}, got={}, marking as "
          "interrupted",
          row.slot_id, row.is_cache_slots, row.serial, serial);
      MarkTestInterrupted(row, update);
      continue;
    }
    auto [status, finished] = CheckTestStatus(device, row.type);
    if (!status) {
      logger_.Warnf("cannot determine test status for slotID={}, isCacheSlots={}, marking as interrupted", row.slot_id,
                    row.is_cache_slots);
      MarkTestInterrupted(row, update);
      continue;
    }
    if (finished) {
      MarkTestCompleted(row, *status, update);
      continue;
    }
    logger_.Infof("restoring in-progress SMART test: slotID={}, isCacheSlots={}, type={}, device={}", row.slot_id,
                  row.is_cache_slots, row.type, device);
    auto test = std::make_shared<Running>();
    test->record = row;
    test->device = device;
    test->update = update;
    std::shared_ptr<Running> replaced;
    {
      std::lock_guard lock(mu_);
      // operator[] makes a null entry for a free slot, so replaced is set only if a test was
      // already followed there. Once the new test is in place, the old poll's pointer comparison
      // fails and it cannot erase this entry.
      auto& slot = running_[SmartTestSlotKey(row.slot_id, row.is_cache_slots)];
      replaced = slot;
      slot = test;
    }
    if (replaced) replaced->poll.request_stop();
    StartPoll(test);
  }
  logger_.Infof("restored {} in-progress SMART tests", rows.size());
}

// The threads are moved out under mu_ but joined without it: a finishing poll needs mu_ to erase
// its entry, so joining under the lock would deadlock. A repeated call, as from the destructor,
// finds no threads left to join.
void SmartTestManager::Stop() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, test] : running_) test->poll.request_stop();
    threads = std::move(pollers_);
    pollers_.clear();
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

// The three fields set here replace whatever the caller put in event; the others go out as given.
// event is moved into Publish, so the last log line reads rec.
void PublishSmartTestUpdated(EventBus& bus, const vask::logger::Logger& logger, DiskSmartTestUpdatedEvent event,
                             const SmartTestDB& rec) {
  event.slot_id = rec.slot_id;
  event.is_cache_slots = rec.is_cache_slots;
  event.smart_test = rec;
  logger.Infof("updated SMART test status: slotID={}, testType={}, status={}, progress={}", rec.slot_id, rec.type,
               rec.status, rec.progress);
  bus.Publish(kEventDiskSmartTestUpdated, std::move(event));
  logger.Infof("published SMART test updated event: slotID={}, isCacheSlots={}", rec.slot_id, rec.is_cache_slots);
}

}  // namespace sundrel::storage
