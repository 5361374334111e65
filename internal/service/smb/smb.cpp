#include "internal/service/smb/smb.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "internal/model/basic.h"
#include "internal/model/system/service.h"
#include "vask/errors/error.h"

namespace sundrel::service::smb {

namespace errors = vask::errors;
namespace db = vask::database;

namespace {

// Runs the reports of both services on one task of their own, in the order
// of the changes, so a change never waits for the event center and
// "time machine off" is always seen before the "smb off" that caused it.
class ReportQueue {
 public:
  ReportQueue(std::shared_ptr<EventReporter> reporter, vask::logger::Logger logger)
      : reporter_(std::move(reporter)), logger_(std::move(logger)), worker_([this](std::stop_token st) { Run(st); }) {}
  void Push(const SwitchEvent& event, const model::NosUser& user) {
    if (!reporter_ || user.id.IsNil()) return;  // the system acting without a user reports nothing
    {
      std::lock_guard lock(mu_);
      pending_.emplace_back(event, user);
    }
    cv_.notify_one();
  }

 private:
  void Run(std::stop_token stop) {
    for (;;) {
      std::pair<SwitchEvent, model::NosUser> next;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, stop, [&] { return !pending_.empty(); });
        if (pending_.empty()) return;  // stopping with nothing left
        next = std::move(pending_.front());
        pending_.pop_front();
      }
      try {
        reporter_->ReportSwitch(next.first, next.second);
      } catch (const std::exception& e) {
        logger_.Errorf("report {} event failed: {}", next.first.legacy, e.what());
      }
    }
  }

  std::shared_ptr<EventReporter> reporter_;
  vask::logger::Logger logger_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::pair<SwitchEvent, model::NosUser>> pending_;
  // Last: starts once the rest exists; on destruction it reports what is
  // still queued, then ends.
  std::jthread worker_;
};

// What tells the two services apart.
struct Identity {
  std::string_view name;      // the service's name
  const model::Uuid& id;      // its row's fixed id
  std::string_view row_name;  // its row's name
  std::string_view unit;      // the daemon's unit
  void (client::Daemon::*on)();
  void (client::Daemon::*off)();
  SwitchEvent enabled, disabled;
  std::vector<std::string> dependencies;
};

// A service switched by one daemon unit, remembered in one services row.
class UnitService final : public Service {
 public:
  UnitService(Identity kind, const Deps& deps, std::shared_ptr<ReportQueue> reports)
      : kind_(std::move(kind)), db_(deps.db), zdc_(deps.zdc), logger_(deps.logger), reports_(std::move(reports)) {}

  void Activate(const model::NosUser& user) override { Change(true, &user, ""); }
  // Only the choice is stored: the next read switches the unit.
  void ActivateWithoutStorage() override { Change(true, nullptr, " without storage"); }
  void Deactivate(const model::NosUser& user) override { Change(false, &user, ""); }

  std::vector<std::string> Dependencies() const override { return kind_.dependencies; }

  void EnsureState() override {
    model::Service row;
    try {
      row = Settings();
    } catch (const std::exception& e) {
      throw errors::Wrapf(e, "failed to get {} settings", kind_.name);
    }
    logger_.Infof("{} state ensured: enabled={}", kind_.name, row.enable);
  }

  bool IsActivated() override { return Settings().enable; }

  std::string Name() const override { return std::string(kind_.name); }

  model::Service Settings() override {
    model::Service row;
    try {
      row = model::GetService(*db_, kind_.id);
    } catch (const errors::Error& e) {
      if (!e.Has(db::kErrRecordNotFound)) throw;
      row = {kind_.id, std::string(kind_.row_name), false};
    }
    SyncState(row);
    return row;
  }

 private:
  // Without a user only the row is written and nothing is reported.
  void Change(bool on, const model::NosUser* user, std::string_view how) {
    try {
      Switch(on, user != nullptr);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to {} {}{}: {}", on ? "activate" : "deactivate", kind_.name, how, e.what());
      throw;
    }
    if (user) reports_->Push(on ? kind_.enabled : kind_.disabled, *user);
    logger_.Infof("{} is {}", kind_.name, on ? "activated" : "deactivated");
  }

  // The daemon first (when asked), then the row. A daemon change is not
  // undone when the row cannot be written: the next read corrects the unit.
  void Switch(bool on, bool ask_daemon) {
    if (ask_daemon) {
      try {
        (zdc_.*(on ? kind_.on : kind_.off))();
      } catch (const std::exception& e) {
        throw errors::Wrapf(e, "failed to {} {}", on ? "activate" : "deactivate", kind_.name);
      }
    }
    model::Service row{kind_.id, std::string(kind_.row_name), on};
    try {
      model::SaveService(*db_, row);
    } catch (const std::exception& e) {
      logger_.Errorf("state update failed, may cause the inconsistent state with system: {}", e.what());
      throw;
    }
  }

  // The stored choice wins: a unit in any other state is switched to it.
  void SyncState(const model::Service& row) {
    std::string state;
    try {
      state = zdc_.ServiceState(std::string(kind_.unit));
    } catch (const std::exception& e) {
      logger_.Errorf("failed to get zdc {} state: {}", kind_.name, e.what());
      return;
    }
    if (state == row.GetState()) return;
    logger_.Warnf("{} status inconsist: database: {}, system: {}", kind_.name, row.enable, state);
    try {
      (zdc_.*(row.enable ? kind_.on : kind_.off))();
    } catch (const std::exception& e) {
      logger_.Warnf("failed to ensure {} state: {}", kind_.name, e.what());
    }
  }

  Identity kind_;
  std::shared_ptr<db::Executor> db_;
  client::Daemon& zdc_;
  vask::logger::Logger logger_;
  std::shared_ptr<ReportQueue> reports_;
};

}  // namespace

Services New(Deps deps) {
  if (!deps.db) throw errors::Invalid("smb services need a database");
  auto reports = std::make_shared<ReportQueue>(deps.reporter, deps.logger);
  Services out;
  out.smb = std::make_shared<UnitService>(
      Identity{kServiceNameSMB, model::ServiceSambaID, model::kServiceNameSamba, kUnitSMB, &client::Daemon::SMBActivate,
           &client::Daemon::SMBDeactivate, kSMBConnectivityEnabled, kSMBConnectivityDisabled, {}},
      deps, reports);
  out.time_machine = std::make_shared<UnitService>(
      Identity{kServiceNameTimeMachine, model::ServiceTimeMachineID, model::kServiceNameTimeMachine, kUnitTimeMachine,
           &client::Daemon::TimeMachineActivate, &client::Daemon::TimeMachineDeactivate, kTimeMachineEnabled,
           kTimeMachineDisabled, {std::string(kServiceNameSMB)}},
      deps, reports);
  return out;
}

void Register(Manager& manager, Deps deps) {
  Services s = New(std::move(deps));
  manager.RegisterService(s.smb);
  manager.RegisterService(s.time_machine);
}

}  // namespace sundrel::service::smb
