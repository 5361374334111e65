#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/connection/sources.h"
#include "internal/model/uuid/uuid.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"
#include "vask/observer/subject/subject.h"

namespace sundrel::onlineusers {

// Ids or user names of the users one source sees connected.
struct Identifiers {
  std::string type;  // "id" or "username"
  std::vector<std::string> ids;
  bool operator==(const Identifiers&) const = default;
};

// Who is connected right now, through the websocket hub or an SMB session.
// Start polls both sources every second, resolves them to user ids (table
// users) and publishes the list in the subject; the database is asked only
// when what the sources report has changed.
class Manager {
 public:
  Manager(vask::logger::Logger logger, std::shared_ptr<connection::WebClients> web,
          std::shared_ptr<connection::SambaSessionService> smb, std::shared_ptr<vask::database::DB> db,
          std::chrono::milliseconds interval = std::chrono::seconds(1));
  ~Manager();

  // The subject holds a std::vector<model::Uuid>.
  vask::observer::subject::Observable& Observable();
  std::vector<model::Uuid> OnlineUsers() const;
  void Start();
  void Stop();

  // One poll, as the task runs it.
  void PollOnce();

 private:
  Identifiers WebIdentifiers(std::string* errors) const;
  Identifiers SambaIdentifiers() const;
  void Resolve(const std::vector<Identifiers>& idents);

  vask::logger::Logger logger_;
  std::shared_ptr<connection::WebClients> web_;
  std::shared_ptr<connection::SambaSessionService> smb_;
  std::shared_ptr<vask::database::DB> db_;
  std::chrono::milliseconds interval_;
  vask::observer::subject::Subject subject_{std::vector<model::Uuid>{}};

  std::mutex mu_;  // the resolution and idents_cache_
  std::vector<Identifiers> idents_cache_;
  bool resolved_once_ = false;

  std::mutex run_mu_;
  std::condition_variable_any wake_;
  std::jthread task_;
};

}  // namespace sundrel::onlineusers
