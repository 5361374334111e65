// The start-up check of every shadow account and the clean-up after a
// restore of the console backup.
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "internal/access/lookups.h"
#include "internal/shadowuser/manager.h"
#include "pkg/sealedbox/errors.h"

namespace sundrel::shadowuser {

namespace db = vask::database;

namespace {

std::vector<Uuid> ShadowUserIDs(db::Executor& e) {
  std::vector<Uuid> ids;
  for (const auto& row : e.Query("SELECT user_id FROM shadow_user_secrets ORDER BY created_at, user_id")) {
    ids.push_back(Uuid::MustParse(row.Get<std::string>("user_id")));
  }
  return ids;
}

}  // namespace

void Manager::Init() {
  log_.Info("sync shadow users");
  std::vector<Kept> kept;
  try {
    kept = SyncShadowUsers();
  } catch (const std::exception&) {
    return;  // logged
  }
  SyncShadowShares(std::move(kept));
  log_.Debug("finished syncing shadow users");
}

std::vector<Manager::Kept> Manager::SyncShadowUsers() {
  std::vector<Uuid> ids;
  try {
    ids = ShadowUserIDs(*deps_.db);
  } catch (const std::exception& e) {
    log_.Errorf("failed to user ids of shadow user secrets: {}", e.what());
    throw;
  }
  std::map<Uuid, model::NosUser> directory;
  try {
    for (auto& u : deps_.directory_users()) directory.emplace(u.id, std::move(u));
  } catch (const std::exception& e) {
    log_.Errorf("failed to get nos users: {}", e.what());
    throw;
  }

  std::vector<Kept> kept;
  for (const Uuid& id : ids) {
    const auto held = UserLock(id);
    std::lock_guard lock(*held);
    std::optional<Kept> keep;
    bool removed = false;
    try {
      deps_.db->Transaction([&](db::Executor& tx) {
        keep.reset();
        removed = false;
        auto row = tx.QueryRow(
            "SELECT s.user_id, s.secret_id, d.message FROM shadow_user_secrets s "
            "JOIN drive_secrets d ON d.id = s.secret_id WHERE s.user_id = $1 FOR UPDATE OF s",
            {id.String()});
        if (!row) return;
        const Uuid secret_id = Uuid::MustParse(row->Get<std::string>("secret_id"));
        const std::string message =
            row->IsNull("message") ? std::string() : [&] {
              auto b = row->Get<db::Bytes>("message");
              return std::string(b.begin(), b.end());
            }();
        auto remove = [&] {
          const std::string shadow = ShadowName(id, "failed to generate shadow user name");
          if (AccountExists(shadow)) {
            try {
              deps_.zdc->UserDel(shadow);
            } catch (const std::exception& e) {
              log_.Errorf("failed to delete shadow user {}: {}", shadow, e.what());
              throw;
            }
          }
          try {
            tx.Exec("DELETE FROM drive_secrets WHERE id = $1", {secret_id.String()});
          } catch (const std::exception& e) {
            log_.Errorf("failed to delete drive secret {}: {}", secret_id.String(), e.what());
            throw;
          }
          removed = true;
          log_.Infof("removed shadow user {}", shadow);
        };

        if (!tx.QueryRow("SELECT 1 FROM users WHERE id = $1", {id.String()})) {
          log_.Infof("user {} not found, removing", id.String());
          remove();
          return;
        }
        model::User user = access::GetUserByID(tx, id);
        if (auto it = directory.find(id); it != directory.end()) user.MergeNosUser(it->second);
        if (user.status != model::kUserStatusActive) {
          log_.Infof("user {} status is not active, removing", id.String());
          remove();
          return;
        }
        const std::string shadow = ShadowName(id, "sync: failed to generate shadow user name");
        // Only a value that fails under a key and MAC that can be used is
        // given up; an unusable key says nothing about the value, so the
        // account stays and is checked again at the next start. It is kept
        // for the share reconciliation, which needs no password.
        auto keep_unchecked = [&](const std::string& why) {
          log_.Warnf("sync: cannot check shadow user password for user {}: {}; keeping the account until the next start",
                     id.String(), why);
          keep = Kept{shadow, std::string(), user};
        };
        std::optional<std::string> slow_password;
        try {
          keep = Kept{shadow, deps_.pw->Decrypt(message, {sealedbox::WithNonceHashTime(1)}), user};
          return;
        } catch (const std::exception& fast) {
          if (!sealedbox::IsNotAuthentic(fast)) return keep_unchecked(fast.what());
          try {
            slow_password = deps_.pw->Decrypt(message, {sealedbox::WithNonceHashTime(5)});
          } catch (const std::exception& slow) {
            if (!sealedbox::IsNotAuthentic(slow)) return keep_unchecked(slow.what());
            // An empty or short value is refused before the key is read.
            try {
              deps_.pw->CheckKey();
            } catch (const std::exception& e) {
              return keep_unchecked(e.what());
            }
            log_.Warnf("sync: failed to decrypt shadow user password for user {}: {}; removing", id.String(),
                       fast.what());
          }
        }
        if (slow_password) {
          // Records sealed with the older, slower derivation keep their
          // password and are sealed again with the faster one.
          std::string sealed;
          try {
            sealed = deps_.pw->Encrypt(*slow_password, {sealedbox::WithNonceHashTime(1)});
          } catch (const std::exception& e) {
            log_.Warnf("sync: failed to reseal shadow user password for user {}: {}", id.String(), e.what());
            keep = Kept{shadow, std::move(*slow_password), user};
            return;
          }
          tx.Exec("UPDATE drive_secrets SET message = $1, updated_at = now() WHERE id = $2",
                  {db::Bytes(sealed.begin(), sealed.end()), secret_id.String()});
          keep = Kept{shadow, std::move(*slow_password), user};
          return;
        }
        remove();
      });
    } catch (const std::exception&) {
      continue;  // rolled back; the share reconciliation deletes the share
    }
    if (removed) Announce(kEventDelete, id);
    if (keep) kept.push_back(std::move(*keep));
  }
  return kept;
}

void Manager::SyncShadowShares(std::vector<Kept> kept) {
  try {
    deps_.zdc->SambaShadowShareRegen();
  } catch (const std::exception& e) {
    log_.Warnf("sync shadow shares: failed to regen samba shadow shares: {}", e.what());
  }
  std::vector<client::SambaShadowShare> listed;
  try {
    listed = deps_.zdc->SambaShadowShareList();
  } catch (const std::exception& e) {
    log_.Errorf("failed to get samba shadow share list: {}", e.what());
    return;
  }
  std::map<std::string, const Kept*> index;
  for (const auto& k : kept) index[k.username] = &k;
  std::vector<const Kept*> updates;
  std::vector<std::string> deletes;
  for (const auto& share : listed) {
    auto it = index.find(share.valid_user);
    if (it == index.end()) {
      deletes.push_back(share.name);
      continue;
    }
    const Kept& k = *it->second;
    index.erase(it);
    bool has_drive = false;
    try {
      has_drive = k.user.HasPersonalDrive();
    } catch (const std::exception& e) {
      log_.Errorf("failed to check personal drive status for user {}: {}", k.user.username, e.what());
      continue;
    }
    if (!has_drive) {
      deletes.push_back(share.name);
      continue;
    }
    bool encrypted = false;
    try {
      encrypted = MappedUserEncrypted(k.user.username);
    } catch (const std::exception& e) {
      log_.Warnf("sync shadow shares: lookup encryption for {}: {}", k.user.username, e.what());
    }
    const client::SambaShadowShare wanted{.name = k.username,
                                          .valid_user = k.username,
                                          .map_to_user = k.user.username,
                                          .root_path = RootPath(*k.user.applied_policy),
                                          .is_encrypted = encrypted,
                                          .filesystem = Filesystem()};
    if (!(wanted == share)) updates.push_back(&k);
  }
  for (const auto& [name, k] : index) {
    try {
      if (k->user.HasPersonalDrive()) updates.push_back(k);
    } catch (const std::exception& e) {
      log_.Errorf("failed to check personal drive status for user {}: {}", k->user.username, e.what());
    }
  }
  for (const Kept* k : updates) {
    try {
      UpdateShadowShare(k->username, k->user.username, RootPath(*k->user.applied_policy));
    } catch (const std::exception& e) {
      log_.Warnf("sync shadow shares: failed to update shadow share for user {}: {}", k->username, e.what());
    }
  }
  for (const auto& name : deletes) {
    try {
      DeleteShadowShare(name);
    } catch (const std::exception& e) {
      log_.Warnf("sync shadow shares: failed to delete shadow share {}: {}", name, e.what());
    }
  }
}

void Manager::CleanupOrphanedShadowUsers() {
  std::vector<client::SambaShadowShare> listed;
  try {
    listed = deps_.zdc->SambaShadowShareList();
  } catch (const std::exception& e) {
    log_.Errorf("failed to list samba shadow shares for cleanup: {}", e.what());
    return;
  }
  std::vector<std::string> candidates;
  for (const auto& share : listed) {
    if (share.valid_user.size() == 32 && share.valid_user.starts_with(model::kShadowAccountPrefix)) {
      candidates.push_back(share.valid_user);
    }
  }
  if (candidates.empty()) return;
  std::set<std::string> known;
  try {
    for (const Uuid& id : ShadowUserIDs(*deps_.db)) known.insert(model::GenShadowUsername(id));
  } catch (const std::exception& e) {
    log_.Errorf("failed to get shadow user secrets for cleanup: {}", e.what());
    return;
  }
  for (const auto& name : candidates) {
    if (known.contains(name)) continue;
    log_.Infof("cleaning up orphaned shadow user {}", name);
    try {
      deps_.zdc->SambaShadowShareDelete(name);
    } catch (const std::exception& e) {
      log_.Errorf("failed to delete orphaned samba shadow share {}: {}", name, e.what());
    }
    try {
      deps_.zdc->UserDel(name);
    } catch (const std::exception& e) {
      log_.Errorf("failed to delete orphaned OS user {}: {}", name, e.what());
    }
  }
}

}  // namespace sundrel::shadowuser
