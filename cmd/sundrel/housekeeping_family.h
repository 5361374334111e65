#pragma once

// The housekeeping family of the start-up: the legacy system log's queries,
// the per-user interface state the user API reads, the trash expiry of the
// drives, the rotated-log cleaning the console core asks for, and the
// console's entry in the maker's device database.
//
//   s.housekeeping = WireHousekeeping(app, *s.cron, s.console);
//   s.housekeeping->UserStates()->GetAll(ctx, user_id);

#include <memory>

#include "cmd/sundrel/family_peers_fwd.h"

namespace sundrel::systemlog {
class LogQueryEngine;
}  // namespace sundrel::systemlog
namespace sundrel::userstate {
class Manager;
}  // namespace sundrel::userstate
namespace sundrel::trashcan {
class Manager;
}  // namespace sundrel::trashcan
namespace sundrel::storageclean {
class Service;
}  // namespace sundrel::storageclean
namespace sundrel::nidb {
class Lookup;
}  // namespace sundrel::nidb
namespace sundrel::consolecontext {
struct ConsoleContext;
}  // namespace sundrel::consolecontext

namespace sundrel::cmd {

class CronJobs;

class HousekeepingFamily {
 public:
  // Builds the members, the trash expiry job of section "trashcan" on
  // `cron`, the storage-clean route of the internal server (section "log")
  // and the device look-up of section "nidb". The pools' service paths
  // outlive the family.
  HousekeepingFamily(orvane::application::Application& app, CronJobs& cron, const sundrel::zdpath::ServicePaths& paths);
  ~HousekeepingFamily();
  HousekeepingFamily(const HousekeepingFamily&) = delete;
  HousekeepingFamily& operator=(const HousekeepingFamily&) = delete;

  const std::shared_ptr<sundrel::systemlog::LogQueryEngine>& LogQueries() const { return log_queries_; }
  const std::shared_ptr<sundrel::userstate::Manager>& UserStates() const { return user_states_; }
  const std::shared_ptr<sundrel::trashcan::Manager>& Trashcan() const { return trashcan_; }
  const std::shared_ptr<sundrel::nidb::Lookup>& DeviceInfo() const { return device_info_; }

 private:
  // The API frame, the system statistics and the system logs keep it.
  std::shared_ptr<sundrel::systemlog::LogQueryEngine> log_queries_;
  // The users routes keep it.
  std::shared_ptr<sundrel::userstate::Manager> user_states_;
  // The trash expiry job, which the cron keeps, holds it.
  std::shared_ptr<sundrel::trashcan::Manager> trashcan_;
  // The storage-clean route of the internal server keeps it.
  std::shared_ptr<sundrel::storageclean::Service> storage_clean_;
  // The system information's device look-up holds it weakly.
  std::shared_ptr<sundrel::nidb::Lookup> device_info_;
};

// Housekeeping (wiring_housekeeping.cpp), right after the users: the
// family, with its trash expiry job on `cron` over the console's service
// paths and its storage-clean route. The routes, built after it, take its
// members from s.housekeeping.
std::unique_ptr<HousekeepingFamily> WireHousekeeping(orvane::application::Application& app, CronJobs& cron,
                                                     const sundrel::consolecontext::ConsoleContext& console);

}  // namespace sundrel::cmd
