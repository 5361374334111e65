/*
 * Repairs stored share links in two separate steps that log database and console errors instead of
 * throwing them, so the caller goes on either way. Each step does its database work in a single
 * transaction; the first then withdraws tokens through the console, outside it.
 */
#include "internal/filesharing/migrations.h"

#include <fmt/format.h>

#include "pkg/auth/fingerprint.h"
#include "vask/database/postgres/postgres.h"

namespace sundrel::filesharing {

namespace db = vask::database;

void SingleLinkPerFileMigration(const vask::logger::Logger& logger, db::Service& service, SharedTokens& tokens) {
  std::vector<std::string> set_aside;
  try {
    // Both tables are emptied together or not at all. set_aside is used only after the commit, so
    // a rolled-back run withdraws no token and leaves the rows for the next one.
    db::postgres::RawDB(service)->Transaction([&](db::Executor& tx) {
      try {
        tx.Exec("DELETE FROM file_sharings_users_migrate_single_link_per_file");
      } catch (const std::exception& e) {
        throw vask::errors::Wrapf(e, "delete from file_sharings_users migrate table");
      }
      try {
        for (const auto& row : tx.Query("DELETE FROM file_sharings_migrate_single_link_per_file RETURNING token")) {
          set_aside.push_back(row.Get<std::string>(0));
        }
      } catch (const std::exception& e) {
        throw vask::errors::Wrapf(e, "delete from file_sharings migration table");
      }
    });
  } catch (const std::exception& e) {
    logger.Errorf("failed to migrate database for single-link-per-file: {}", e.what());
    return;
  }
  std::vector<std::string> failures;
  for (const auto& token : set_aside) {
    // Caught per token, so one refusal does not keep the rest from being revoked.
    try {
      tokens.Revoke(token);
    } catch (const std::exception& e) {
      // Tokens are secrets: a failure names its token by fingerprint.
      failures.push_back(fmt::format("token {}: {}", auth::TokenFingerprint(token), e.what()));
    }
  }
  // Written after every committed run, even with nothing set aside; the colon appears only when
  // failures follow.
  logger.Warnf("revoke token for single-link-per-file migration: {} token(s), {} failed{}{}", set_aside.size(),
               failures.size(), failures.empty() ? "" : ": ", fmt::join(failures, "; "));
}

void OrphanedCreatorMigration(const vask::logger::Logger& logger, db::Service& service, const std::string& owner_id) {
  if (owner_id.empty()) {
    logger.Warn("orphaned creator migration skipped: owner ID is empty");
    return;
  }
  std::int64_t changed = 0;
  try {
    db::postgres::RawDB(service)->Transaction([&](db::Executor& tx) {
      try {
        // A link with no creator, or with one not in users, is an orphan. The owner must be in
        // users, or the same links match again on the next run. Text that is not a UUID fails the
        // cast and ends as the logged error.
        changed = tx.Exec(
            "UPDATE file_sharings SET created_by = $1::uuid, updated_at = now() "
            "WHERE created_by IS NULL OR NOT EXISTS (SELECT 1 FROM users WHERE users.id = file_sharings.created_by)",
            {owner_id});
      } catch (const std::exception& e) {
        throw vask::errors::Wrapf(e, "update file_sharings with orphaned creator");
      }
    });
  } catch (const std::exception& e) {
    logger.Errorf("failed to migrate file_sharings with orphaned creator: {}", e.what());
    return;
  }
  if (changed == 0) {
    logger.Info("orphaned creator migration completed, no orphaned file sharings found");
  } else {
    logger.Infof("migrated {} file sharings with orphaned creators to console owner {}", changed, owner_id);
  }
}

}  // namespace sundrel::filesharing
