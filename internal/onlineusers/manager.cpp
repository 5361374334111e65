#include "internal/onlineusers/manager.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace sundrel::onlineusers {

namespace db = vask::database;

namespace {

void Append(std::string* errors, const std::string& e) {
  if (!errors->empty()) *errors += "\n";
  *errors += e;
}

}  // namespace

Manager::Manager(vask::logger::Logger logger, std::shared_ptr<connection::WebClients> web,
                 std::shared_ptr<connection::SambaSessionService> smb, std::shared_ptr<db::DB> db,
                 std::chrono::milliseconds interval)
    : logger_(std::move(logger)), web_(std::move(web)), smb_(std::move(smb)), db_(std::move(db)), interval_(interval) {}

Manager::~Manager() { Stop(); }

vask::observer::subject::Observable& Manager::Observable() { return subject_; }

std::vector<model::Uuid> Manager::OnlineUsers() const { return subject_.GetAs<std::vector<model::Uuid>>(); }

void Manager::Start() {
  std::lock_guard lock(run_mu_);
  if (task_.joinable()) return;
  task_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      PollOnce();
      std::unique_lock l(run_mu_);
      wake_.wait_for(l, stop, interval_, [] { return false; });
    }
  });
}

void Manager::Stop() {
  std::jthread task;
  {
    std::lock_guard lock(run_mu_);
    task = std::move(task_);
  }
  if (task.joinable()) {
    task.request_stop();
    task.join();
  }
}

Identifiers Manager::WebIdentifiers(std::string* errors) const {
  std::set<std::string> ids;
  if (web_) {
    for (const std::string& key : web_->Clients()) {
      std::string user;
      try {
        user = web_->GetUserIDFromKey(key);
      } catch (const std::exception& e) {
        Append(errors, fmt::format("bad ws key ({}): {}", key, e.what()));
        continue;
      }
      if (!model::Uuid::Parse(user)) {
        Append(errors, fmt::format("bad uuid ({}): invalid UUID length: {}", user, user.size()));
        continue;
      }
      ids.insert(user);
    }
  }
  return {"id", {ids.begin(), ids.end()}};
}

Identifiers Manager::SambaIdentifiers() const {
  std::set<std::string> names;
  if (smb_) {
    for (const auto& s : smb_->SambaSessionList().sessions) names.insert(s.user);
  }
  return {"username", {names.begin(), names.end()}};
}

void Manager::PollOnce() {
  std::vector<Identifiers> idents;
  std::string errors;
  {
    std::string web_errors;
    try {
      idents.push_back(WebIdentifiers(&web_errors));
    } catch (const std::exception& e) {
      Append(&web_errors, e.what());
      idents.push_back({"id", {}});
    }
    if (!web_errors.empty()) Append(&errors, "web: " + web_errors);
  }
  try {
    idents.push_back(SambaIdentifiers());
  } catch (const std::exception& e) {
    Append(&errors, std::string("samba: ") + e.what());
    idents.push_back({"username", {}});
  }
  if (!errors.empty()) logger_.Warnf("getter(s) returned error: {}", errors);
  Resolve(idents);
}

void Manager::Resolve(const std::vector<Identifiers>& idents) {
  std::lock_guard lock(mu_);
  if (resolved_once_ && idents == idents_cache_) return;
  std::vector<std::string> conditions;
  std::vector<db::Value> args;
  for (const Identifiers& i : idents) {
    if (i.ids.empty()) continue;
    std::string column;
    if (i.type == "id") {
      column = "id";
    } else if (i.type == "username") {
      column = "username";
    } else {
      logger_.Warnf("unknown identifier type: {}", i.type);
      continue;
    }
    std::string list;
    for (const std::string& v : i.ids) {
      args.emplace_back(v);
      list += (list.empty() ? "$" : ", $") + std::to_string(args.size());
    }
    conditions.push_back(fmt::format("{} IN ({})", column, list));
  }
  std::vector<model::Uuid> users;
  if (!conditions.empty()) {
    std::string where;
    for (const auto& c : conditions) where += (where.empty() ? "" : " OR ") + c;
    logger_.Debugf("conditions: {}", where);
    try {
      for (const db::Row& row : db_->Query("SELECT id FROM users WHERE " + where + " ORDER BY id", args)) {
        users.push_back(model::Uuid::MustParse(row.Get<std::string>("id")));
      }
    } catch (const std::exception& e) {
      logger_.Errorf("failed to resolve user identifiers: {}", e.what());
      return;
    }
  }
  subject_.Update(std::move(users));
  idents_cache_ = idents;
  resolved_once_ = true;
}

}  // namespace sundrel::onlineusers
