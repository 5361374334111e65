// Deleting a drive user: its drive to the trash, its rows out of the
// database (share links to the console owner, its place among the links'
// recipients), its SMB administrator right and its account, each undone in
// reverse when a later step fails.
#include <fmt/format.h>

#include <exception>

#include "internal/eventcenter/center.h"
#include "internal/userservice/service.h"
#include "internal/userservice/trash.h"
#include "internal/userservice/user_events.h"
#include "internal/userservice/wrap.h"
#include "vask/database/db.h"

namespace sundrel::userservice {

namespace {

using vask::database::Executor;
using vask::database::QuoteIdentifier;
using vask::database::Result;
using vask::errors::Error;

// Puts rows back exactly as the server gave them (every column, in its text
// form, the times included).
void InsertRows(Executor& e, std::string_view table, const Result& rows) {
  if (rows.Empty()) return;
  std::string columns, params;
  for (std::size_t i = 0; i < rows.Columns().size(); ++i) {
    if (i > 0) {
      columns += ", ";
      params += ", ";
    }
    columns += QuoteIdentifier(rows.Columns()[i]);
    params += fmt::format("${}", i + 1);
  }
  const std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ({})", QuoteIdentifier(table), columns, params);
  for (const auto& row : rows) {
    std::vector<vask::database::Value> args;
    for (std::size_t i = 0; i < row.Size(); ++i) args.emplace_back(row.Raw(i));
    e.Exec(sql, args);
  }
}

// The user's rows of a relation table; a failed read is a warning and an
// empty backup.
Result BackupRelations(const vask::logger::Logger& log, Executor& db, std::string_view table, std::string_view what,
                       const std::string& user_id) {
  try {
    return db.Query(fmt::format("SELECT * FROM {} WHERE user_id = $1", QuoteIdentifier(table)), {user_id});
  } catch (const std::exception& e) {
    log.Warnf("backup {} relations err: {}", what, e.what());
    return {};
  }
}

// Removes the user's rows in one transaction and gives the undo that puts
// them back. The share links pass to the console owner, which must be known.
UndoFn DeleteDBUser(const vask::logger::Logger& log, const std::shared_ptr<vask::database::DB>& db,
                    const std::function<Uuid()>& console_owner, const model::User& user) {
  const std::string id = user.basic.id.String();
  Result roles = BackupRelations(log, *db, "shared_drives_users_roles", "shared user role", id);
  Result groups = BackupRelations(log, *db, "groups_users", "group user", id);
  Result policies = BackupRelations(log, *db, "policies_users", "policy user", id);
  // The user's rows as a share-link recipient go with the users row.
  Result recipients = BackupRelations(log, *db, "file_sharings_users", "file sharing user", id);

  Uuid owner = console_owner ? console_owner() : Uuid{};
  if (owner.IsNil()) throw vask::errors::Unavailable("cannot delete user: console owner ID not available");

  Result links, user_rows, profile_rows;
  try {
    db->Transaction([&](Executor& tx) {
      links = WrapStep("transfer file sharings to console owner", [&] {
        return tx.Query(
            "UPDATE file_sharings f SET created_by = $1::uuid, updated_at = now() FROM file_sharings prev "
            "WHERE prev.id = f.id AND f.created_by = $2::uuid RETURNING f.id, prev.updated_at",
            {owner.String(), id});
      });
      user_rows = tx.Query("DELETE FROM users WHERE id = $1 RETURNING *", {id});
      bool has_drive = WrapStep("check user drive err", [&] { return user.HasPersonalDrive(); });
      if (!has_drive) {
        profile_rows = tx.Query("DELETE FROM policies WHERE id = $1 RETURNING *", {user.applied_policy_id.String()});
      }
    });
  } catch (const std::exception& e) {
    throw Error("delete user in db err", e);
  }
  if (!links.Empty()) log.Infof("transferred {} file sharings from user {} to console owner", links.Size(), id);
  log.Debugf("deleted database user successfully");

  return [log, db, id, owner, user_rows, profile_rows, policies, groups, roles, recipients, links] {
    WrapStep("create db user err", [&] { InsertRows(*db, "users", user_rows); });
    if (!profile_rows.Empty())
      WrapStep("create db user policy err", [&] { InsertRows(*db, "policies", profile_rows); });
    if (!policies.Empty())
      WrapStep("create policy user relations err", [&] { InsertRows(*db, "policies_users", policies); });
    if (!groups.Empty()) WrapStep("create group user relations err", [&] { InsertRows(*db, "groups_users", groups); });
    if (!roles.Empty()) {
      WrapStep("create shared user role relations err", [&] { InsertRows(*db, "shared_drives_users_roles", roles); });
    }
    if (!recipients.Empty()) {
      WrapStep("create file sharing user relations err",
               [&] { InsertRows(*db, "file_sharings_users", recipients); });
    }
    if (!links.Empty()) {
      // Only links the owner still holds go back, with their old time.
      WrapStep("restore file sharings to user err", [&] {
        db->Transaction([&](Executor& tx) {
          for (const auto& link : links) {
            tx.Exec(
                "UPDATE file_sharings SET created_by = $1::uuid, updated_at = $2 "
                "WHERE id = $3 AND created_by = $4::uuid",
                {id, link.Raw(1), link.Raw(0), owner.String()});
          }
        });
      });
      log.Infof("gave {} file sharings back from console owner to user {}", links.Size(), id);
    }
    log.Debugf("rolled back database user successfully");
  };
}

}  // namespace

void UserService::DeleteUser(const std::optional<model::User>& performer, model::User user,
                             const std::vector<OptionFn<DeleteOptions>>& options) {
  if (!user.applied_policy) throw vask::errors::Invalid("user's storage profile cannot be nil");
  // The drive move marks the profile as trashed; the caller's record keeps its own.
  user.applied_policy = std::make_shared<model::Policy>(*user.applied_policy);
  auto undo = NewOperationUndo(OperationKind::kDeleteUser, user, log_);
  auto opts = ApplyOptions<DeleteOptions>(options);
  const std::string id = user.basic.id.String();

  if (user.Name().empty() && !user.applied_policy->name.empty()) user.SetName(user.applied_policy->name, "");

  if (auto err = RunPreUserDeleteFns(user)) throw Error("pre user delete functions", *err);

  const bool samba = user.HasSambaAccess();
  std::optional<std::string> trash_path;
  try {
    if (user.HasPersonalDrive()) {
      TrashedDrive moved =
          WrapStep("delete user drive err", [&] {
            return MoveUserDriveToTrash(log_, *zdc_, *db_, paths_, performer, user, collaborators_.drive_config.drive_user_id);
          });
      undo->Append(std::move(moved.undo));
      trash_path = std::move(moved.trash_path);
    }
    undo->Append(
        WrapStep("delete db user err", [&] { return DeleteDBUser(log_, db_, collaborators_.console_owner, user); }));
    if (samba && opts.delete_manager_perm) {
      undo->Append(WrapStep("delete samba admin err", [&] { return DeleteSambaAdmin(user.username); }));
    }
    WrapStep("delete zdc user err", [&] {
      if (samba && user.status != model::kUserStatusDeactivated) {
        try {
          zdc_->SambaUserOff(user.username);
        } catch (const std::exception& e) {
          log_.Errorf("zdc samba user off err: {}", e.what());
        }
      }
      WrapStep("zdc user del err", [&] { zdc_->UserDel(user.username); });
    });
  } catch (...) {
    auto failure = std::current_exception();
    undo->Rollback();
    std::rethrow_exception(failure);
  }

  if (samba) UpdateSharedDrivesSambaConfig();
  if (opts.delete_nos_user) {
    try {
      directory_->DeleteUser(user.basic.id);
    } catch (const std::exception& e) {
      log_.Warnf("failed to delete user {} from nlp-go: {}, continuing", id, e.what());
    }
  }

  if (trash_path) {
    Background([this, path = *trash_path](std::stop_token) {
      if (!collaborators_.notifications) {
        log_.Debugf("no notification manager: skipped trash notification of {}", path);
        return;
      }
      collaborators_.notifications->NotifyMovedToTrash(path);
    });
  }
  if (auto center = collaborators_.events) {
    Background([this, center, performer, user, admin = opts.delete_manager_perm](std::stop_token) {
      ProcessDeleteUserSysEvents(log_, *center, performer, user, admin);
    });
  }
  Background([this, user](std::stop_token) {
    if (auto err = RunPostUserDeleteFns(user)) log_.Errorf("failed to run post user delete functions: {}", err->what());
  });
  log_.Infof("deleted user {} ({}) successfully", user.username, id);
}

}  // namespace sundrel::userservice
