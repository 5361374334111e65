#pragma once

// The statements of the account manager over remote_backup_accounts. Every
// value is bound; credentials are sealed on the way in and opened on the
// way out by the cryptor given.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/schedule/remote_backup.h"
#include "vask/database/db.h"

namespace sundrel::remotebackup::accountsql {

using Executor = vask::database::Executor;

// The credential is read only `with_credential`, and then through `cryptor`.
std::optional<model::RemoteBackupAccount> FindByID(Executor& e, const model::AccountCredentialCryptor& cryptor,
                                                   const model::Uuid& id, bool with_credential);
std::optional<model::RemoteBackupAccount> FindByKey(Executor& e, const model::Uuid& user_id,
                                                    const std::string& remote_type, const std::string& remote_account);
// The opened credential alone; none without a row. A value that does not
// open throws.
std::optional<std::string> Credential(Executor& e, const model::AccountCredentialCryptor& cryptor,
                                      const model::Uuid& id);
// Inserts the records in one statement; a row of the same user, type and
// remote account is updated instead (account, credential, status,
// updated_at, metadata). Every record gets its stored columns back.
void Upsert(Executor& e, const model::AccountCredentialCryptor& cryptor,
            const std::vector<model::RemoteBackupAccount*>& accounts);
std::vector<model::RemoteBackupAccount> List(Executor& e, const model::Uuid& user_id,
                                             const std::vector<std::string>& remote_types);
// Deletes by the condition and returns the deleted rows with credentials.
std::vector<model::RemoteBackupAccount> DeleteReturning(Executor& e, const model::AccountCredentialCryptor& cryptor,
                                                        const std::string& where,
                                                        const std::vector<vask::database::Value>& args);
// Rows changed; unless `always`, only rows whose status differs.
std::int64_t SetStatus(Executor& e, const std::vector<model::Uuid>& ids, const std::string& status,
                       bool always = false);
std::vector<model::RemoteBackupAccount> FindIdle(Executor& e, const std::vector<model::Uuid>& ids,
                                                 std::chrono::system_clock::time_point cutoff);
std::int64_t DeleteByIDs(Executor& e, const std::vector<model::Uuid>& ids);

// A uuid[] parameter.
std::string UuidArray(const std::vector<model::Uuid>& ids);
std::string TextArray(const std::vector<std::string>& texts);

}  // namespace sundrel::remotebackup::accountsql
