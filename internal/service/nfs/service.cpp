#include "internal/service/nfs/service.h"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "internal/model/system/service.h"
#include "internal/network/ports.h"
#include "proto/sysevent/settings_fileServices.pb.h"
#include "vask/errors/error.h"

namespace sundrel::service::nfs {

namespace errors = vask::errors;
namespace db = vask::database;

NFSService::NFSService(Deps deps)
    : db_(std::move(deps.db)),
      zdc_(deps.zdc),
      center_(std::move(deps.center)),
      notify_enabled_(std::move(deps.notify_enabled)),
      exports_(std::move(deps.exports)),
      logger_(std::move(deps.logger)),
      resolve_(deps.resolve ? std::move(deps.resolve)
                            : ResolveFunc([this](const std::string& host, std::chrono::steady_clock::time_point deadline) {
                                return ResolveWithSystem(tasks_, host, deadline);
                              })) {
  if (!db_) throw errors::Invalid("nfs service needs a database");
  if (!exports_) throw errors::Invalid("nfs service needs its exports");
}

NFSService::~NFSService() { tasks_.Stop(); }

// The reports take no stop: this waits for them to end.
void NFSService::WaitReports() { tasks_.Stop(); }

void NFSService::Background(std::function<void()> fn) {
  tasks_.Start([fn = std::move(fn), logger = logger_](std::stop_token) {
    try {
      fn();
    } catch (const std::exception& e) {
      logger.Errorf("nfs report failed: {}", e.what());
    }
  });
}

// --- The service -----------------------------------------------------------

void NFSService::Switch(bool on, bool ask_daemon) {
  if (ask_daemon) {
    try {
      on ? zdc_.NFSActivate() : zdc_.NFSDeactivate();
    } catch (const std::exception& e) {
      throw errors::Wrapf(e, "failed to {} nfs", on ? "activate" : "deactivate");
    }
  }
  model::Service row{model::Uuid::MustParse(kServiceRowID), std::string(kServiceName), on};
  try {
    model::SaveService(*db_, row);
  } catch (const std::exception& e) {
    logger_.Errorf("state update failed, may cause the inconsistent state with system: {}", e.what());
    throw;
  }
}

void NFSService::Activate(const model::NosUser& user) {
  try {
    Switch(true, true);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to activate nfs: {}", e.what());
    throw;
  }
  if (notify_enabled_) Background(notify_enabled_);
  Background([this, user] { WriteSysEvents(kEventConnectivityEnabled, {}, user); });
  logger_.Infof("nfs is activated");
}

void NFSService::ActivateWithoutStorage() {
  try {
    Switch(true, false);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to activate nfs without storage: {}", e.what());
    throw;
  }
  logger_.Infof("nfs is activated");
}

void NFSService::Deactivate(const model::NosUser& user) {
  try {
    Switch(false, true);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to deactivate nfs: {}", e.what());
    throw;
  }
  Background([this, user] { WriteSysEvents(kEventConnectivityDisabled, {}, user); });
  logger_.Infof("nfs is deactivated");
}

void NFSService::EnsureState() {
  model::Service row;
  try {
    row = Settings();
  } catch (const std::exception& e) {
    throw errors::Wrapf(e, "failed to get nfs settings");
  }
  if (row.enable) {
    try {
      exports_->Rebuild();
    } catch (const std::exception& e) {
      throw errors::Wrapf(e, "failed to ensure nfs config");
    }
  }
  logger_.Infof("nfs state ensured: enabled={}", row.enable);
}

bool NFSService::IsActivated() { return Settings().enable; }

model::Service NFSService::Settings() {
  const model::Uuid id = model::Uuid::MustParse(kServiceRowID);
  model::Service row;
  try {
    row = model::GetService(*db_, id);
  } catch (const errors::Error& e) {
    if (!e.Has(db::kErrRecordNotFound)) throw;
    row = {id, std::string(kServiceName), false};
  }
  SyncState(row);
  return row;
}

void NFSService::SyncState(const model::Service& row) {
  std::string state;
  try {
    state = zdc_.ServiceState(std::string(kUnit));
  } catch (const std::exception& e) {
    logger_.Errorf("failed to get zdc nfs state: {}", e.what());
    return;
  }
  if (state == row.GetState()) return;
  logger_.Warnf("nfs status inconsist: database: {}, system: {}", row.enable, state);
  try {
    row.enable ? zdc_.NFSActivate() : zdc_.NFSDeactivate();
  } catch (const std::exception& e) {
    logger_.Warnf("failed to ensure nfs state: {}", e.what());
  }
}

// --- Events ----------------------------------------------------------------

namespace {

template <class Message>
std::unique_ptr<Message> UserMessage(const model::NosUser& user) {
  auto m = std::make_unique<Message>();
  m->mutable_data()->set_user(user.Name());
  m->mutable_panel_data()->mutable_performedby()->set_id(user.id.String());
  return m;
}

}  // namespace

void NFSService::WriteSysEvents(std::string_view name, const std::vector<std::string>& clients,
                                const model::NosUser& user) {
  if (user.id.IsNil()) return;
  if ((name == kEventConnectionsAdded || name == kEventConnectionRemoved) && clients.empty()) return;
  ReportSysEvents(name, clients, user);
}

void NFSService::ReportSysEvents(std::string_view name, const std::vector<std::string>& clients,
                                 const model::NosUser& user) {
  if (!center_) return;
  const model::SysEventDataParam admin{.id = user.id.String(), .text = user.Name()};
  const std::string type(name);
  if (name == kEventConnectivityEnabled) {
    center_->ProcessAndReportNewEvent(
        model::NewSysEvent(type, model::SysEventDataNFSConnectivity{.admin = admin}),
        UserMessage<sysevent::NFSConnectivityEnabledV1>(user));
  } else if (name == kEventConnectivityDisabled) {
    center_->ProcessAndReportNewEvent(
        model::NewSysEvent(type, model::SysEventDataNFSConnectivity{.admin = admin}),
        UserMessage<sysevent::NFSConnectivityDisabledV1>(user));
  } else if (name == kEventConnectionsAdded) {
    const std::string joined = fmt::format("{}", fmt::join(clients, ", "));
    auto m = UserMessage<sysevent::NFSConnectionsAddedV1>(user);
    m->mutable_data()->set_clients(joined);
    center_->ProcessAndReportNewEvent(
        model::NewSysEvent(type, model::SysEventDataNFSConnectivity{
                                     .admin = admin, .clients = model::SysEventDataParam{.text = joined}}),
        std::move(m));
  } else if (name == kEventConnectionRemoved) {
    for (const auto& client : clients) {
      auto m = UserMessage<sysevent::NFSConnectionRemovedV1>(user);
      m->mutable_data()->set_client(client);
      center_->ProcessAndReportNewEvent(
          model::NewSysEvent(type, model::SysEventDataNFSConnectivity{
                                       .admin = admin, .client = model::SysEventDataParam{.text = client}}),
          std::move(m));
    }
  }
}

std::unique_ptr<google::protobuf::Message> NFSService::BuildNFSSquashChangedEvent(const std::string& drive,
                                                                                 const model::NosUser& user) {
  auto m = std::make_unique<sysevent::NFSSharedDriveSquashOptionChangedV1>();
  m->mutable_data()->set_user(user.Name());
  m->mutable_data()->set_drive(drive);
  m->mutable_panel_data()->mutable_performedby()->set_id(user.id.String());
  m->mutable_mail_data()->set_user_name(user.Name());
  m->mutable_mail_data()->set_shared_drive(drive);
  return m;
}

void NFSService::ReportNFSSquashChangedEvent(const std::string& drive, const model::NosUser& user) {
  if (center_) center_->ReportNewEventOnly(BuildNFSSquashChangedEvent(drive, user));
}

// --- Host-name tests -------------------------------------------------------

bool ResolveWithSystem(vask::workers::TaskGroup& tasks, const std::string& host,
                       std::chrono::steady_clock::time_point deadline) {
  // The lookup cannot be interrupted: it runs on a task of its own that
  // ends with the resolver's own time-out, and the caller stops waiting at
  // the deadline.
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> answer = done->get_future();
  tasks.Start([host, done](std::stop_token) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (res) ::freeaddrinfo(res);
    done->set_value(rc == 0);
  });
  if (answer.wait_until(deadline) != std::future_status::ready) return false;
  return answer.get();
}

model::NFSTestResolveHostnames NFSService::TestResolveHostnames(const std::vector<std::string>& hostnames) {
  model::NFSTestResolveHostnames out;
  std::vector<std::string> names;
  {
    std::set<std::string> seen;
    for (const auto& h : hostnames) {
      if (seen.insert(h).second) names.push_back(h);
    }
  }
  if (names.empty()) return out;
  if (names.size() > kMaxTestHostnames) {
    throw errors::Invalid(fmt::format("too many host names: {} (at most {})", names.size(), kMaxTestHostnames));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<std::string> codes(names.size());
  std::vector<std::size_t> lookups;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (network::IsValidIP(names[i])) continue;
    if (network::IsValidHostname(names[i])) {
      lookups.push_back(i);
    } else {
      codes[i] = std::string(kErrInvalidHostname);
    }
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  const std::size_t n = std::min(kMaxParallelLookups, lookups.size());
  for (std::size_t w = 0; w < n; ++w) {
    workers.emplace_back([&] {
      for (std::size_t k; (k = next.fetch_add(1)) < lookups.size();) {
        const std::size_t i = lookups[k];
        bool ok = false;
        if (std::chrono::steady_clock::now() < deadline) {
          try {
            ok = resolve_(names[i], deadline);
          } catch (const std::exception&) {
            ok = false;
          }
        }
        if (!ok) codes[i] = std::string(kErrResolveHostnameFailed);
      }
    });
  }
  for (auto& t : workers) t.join();
  for (std::size_t i = 0; i < names.size(); ++i) out.hostnames.push_back({names[i], codes[i]});
  return out;
}

void NFSService::SetSharedDriveGetter(GetSharedDrivesFunc getter) {
  std::lock_guard lock(getter_mu_);
  get_shared_drives_ = std::move(getter);
}

}  // namespace sundrel::service::nfs
