/*
 * Builds the fixture that shared-drive manager tests derive from: SetUp migrates a database,
 * starts a daemon under a temporary directory and wires both, with a pool table that tests can
 * edit, into a manager. Tests act through manager_ and then look at what it left behind in rows,
 * folders, share files, the daemon's recorded requests and the events gathered by EventLog. The
 * manager is given raw pointers into the fixture, so TearDown drops it before the client and the
 * daemon.
 */
#pragma once

// The shared-drive manager over a fresh PostgreSQL database and the daemon
// stand-in on a temporary socket, with one provisioned pool.

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "internal/group/helper.h"
#include "internal/model/store.h"
#include "internal/shareddrive/manager.h"
#include "internal/storage/multipool/manager.h"
#include "internal/zdpath/service_path.h"
#include "platform/testing/eventually.h"
#include "platform/zdcd/daemon.h"
#include "proto/zdc/zdc.pb.h"
#include "vask/database/postgres/postgres.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::shareddrive::testing {

namespace fs = std::filesystem;
namespace db = vask::database;
namespace pb = ::sundrel::zdc;

// Every change event delivered to one subscriber, in delivery order.
class EventLog {
 public:
  // The callback holds a bare this, so the log must outlive the subscription. A value that is not
  // an Event makes any_cast yield null and is ignored.
  std::shared_ptr<vask::observer::subscriber::Subscriber> Subscriber() {
    return vask::observer::subscriber::New([this](const std::any& v) {
      if (const auto* e = std::any_cast<shareddriveevent::Event>(&v)) {
        std::lock_guard lock(mu_);
        events_.push_back(*e);
      }
    });
  }
  std::vector<shareddriveevent::Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<shareddriveevent::Event> Of(shareddriveevent::Action action) const {
    std::vector<shareddriveevent::Event> out;
    // Events() locks and returns a copy, so the filter runs unlocked. Holding mu_ here as well
    // would deadlock, since std::mutex is not recursive.
    for (const auto& e : Events()) {
      if (e.action == action) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<shareddriveevent::Event> events_;
};

using platform::testing::Eventually;

// Runs fn and returns the project error it throws. Another std::exception, or no exception at all,
// marks the test failed without ending it, and the caller still gets an Internal error to inspect.
template <typename Fn>
vask::errors::Error ErrorOf(Fn&& fn) {
  try {
    fn();
  } catch (const vask::errors::Error& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a project error: " << e.what();
    return vask::errors::Internal(e.what());
  }
  ADD_FAILURE() << "no error thrown";
  return vask::errors::Internal("no error");
}

class ManagerTest : public db::testing::DatabaseTest {
 protected:
  static constexpr const char* kPool = "pool-a";

  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or a fatal failure in the base only returns from the base SetUp, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    service_ = temp().StartService();

    // mkdtemp writes the generated suffix into its argument, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/shareddrive-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ / "root";
    fs::create_directories(root_ / "volume" / kPool / ".srv" / ".sundrel" / "homes");
    platform::zdcd::Options opts;
    opts.socket_path = (dir_ / "zdc.sock").string();
    opts.root = root_.string();
    opts.samba_config_dir = (dir_ / "samba").string();
    daemon_ = std::make_unique<platform::zdcd::Daemon>(opts);
    daemon_->Start();
    zdc_ = std::make_shared<client::Client>(opts.socket_path);
    auto helper = std::make_shared<zdpath::ServicePathHelper>(
        zdpath::NewServicePathDB(handle()), zdpath::NewMultiPoolVolumePaths((root_ / "volume").string()),
        [] { return std::string(kPool); });
    paths_ = std::make_unique<zdpath::ServicePaths>(helper);
    // Entered before the manager is made, so that pool_state finds the pool from the first look-up
    // on.
    states_[kPool] = storage::multipool::kProvisioned;
    manager_ = NewManager(log_.Logger(), Deps());
    manager_->OnChanged().Register(events_.Subscriber());
  }

  void TearDown() override {
    // The manager goes first: its destructor still delivers queued events to events_, and it was
    // given the bare client pointer from Deps().
    manager_.reset();
    zdc_.reset();
    daemon_.reset();
    // dir_ is still empty when SetUp returned early. The error_code overload keeps a failed
    // removal from throwing out of TearDown.
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
    DatabaseTest::TearDown();
  }

  // The client, group and path pointers stay owned by the fixture, and pool_state captures this. A
  // test that makes a second manager from these must drop it before TearDown resets zdc_.
  Dependencies Deps() {
    Dependencies d;
    d.db = service_;
    d.zdc = zdc_.get();
    d.groups = &group_slot_;
    d.service_paths = paths_.get();
    d.pool_state = [this](const std::string& id) {
      std::lock_guard lock(states_mu_);
      auto it = states_.find(id);
      // An id missing from states_ plays a pool that does not exist; the manager tells this error
      // from other failures by its code.
      if (it == states_.end()) throw storage::multipool::ErrPoolIDNotFound();
      return it->second;
    };
    return d;
  }

  model::User AddUser(const std::string& name, bool manager = false) {
    model::User u;
    u.username = name;
    model::CreateUser(db(), u);
    if (manager) {
      model::GroupsUsers m{model::ManagerGroupID, u.basic.id, {}};
      model::CreateGroupsUsers(db(), m);
    }
    return u;
  }

  static model::Member MemberOf(const model::User& u, std::string role) {
    model::Member m;
    m.user = u;
    m.role = std::move(role);
    return m;
  }

  CreateOptions Options(const std::string& name, std::vector<model::Member> members = {}) {
    CreateOptions o;
    o.name = name;
    o.quota = 5;
    o.members = std::move(members);
    o.create_zdc_drive = true;
    o.storage_pool_id = kPool;
    return o;
  }

  fs::path DriveDir(const std::string& name) const {
    return root_ / "volume" / kPool / ".srv" / ".sundrel" / name;
  }
  // Share files are named by drive id, so renaming a drive leaves this path unchanged.
  fs::path ShareFile(const model::Uuid& id) const { return dir_ / "samba" / (id.String() + ".json"); }

  std::vector<pb::Request> RequestsOf(pb::Op op) const {
    std::vector<pb::Request> out;
    for (const auto& r : daemon_->Requests()) {
      if (r.op() == op) out.push_back(r);
    }
    return out;
  }

  std::int64_t Count(const std::string& sql, const std::vector<db::Value>& args = {}) {
    // The row is dereferenced unchecked, so the query has to yield one, as SELECT count(*) does
    // even over an empty table.
    return db().QueryRow(sql, args)->Get<std::int64_t>(0);
  }

  // ASSERT_FALSE returns only from this helper, so the calling test runs on after a failure unless
  // it checks HasFatalFailure.
  void Deactivate(const std::string& name) {
    OperateResult r = manager_->OperateSharedDrives(model::kDriveBatchOpDeactivate, {name});
    ASSERT_FALSE(r.error) << r.error->what();
  }

  vask::logger::testing::LogCapture log_;
  std::shared_ptr<db::postgres::Service> service_;
  fs::path dir_, root_;
  std::unique_ptr<platform::zdcd::Daemon> daemon_;
  std::shared_ptr<client::Client> zdc_;
  // The service paths handed to the manager.
  std::unique_ptr<zdpath::ServicePaths> paths_;
  // Guards states_, which pool_state reads under it; a test changing a pool's state while a
  // manager is alive takes it too.
  std::mutex states_mu_;
  std::map<std::string, int> states_;
  // The group look-ups the manager asks; no helper is set unless a test sets
  // one.
  group::HelperSlot group_slot_{vask::logger::Logger()};
  std::shared_ptr<Manager> manager_;
  EventLog events_;
};

}  // namespace sundrel::shareddrive::testing
