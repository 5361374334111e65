#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "internal/model/schedule/remote_backup.h"
#include "vask/database/db.h"

namespace sundrel::model {

const vask::database::Table<RemoteBackupTask>& RemoteBackupTasksTable();
const vask::database::Table<RemoteBackupTaskRun>& RemoteBackupTaskRunsTable();
// The accounts table whose credential column is sealed and opened by
// `cryptor` (held by the table). Without one, any credential but the empty
// one fails with "credential cryptor not initialized".
vask::database::Table<RemoteBackupAccount> RemoteBackupAccountsTable(
    std::shared_ptr<const AccountCredentialCryptor> cryptor);
const vask::database::Table<RemoteBackupRestoration>& RemoteBackupRestorationsTable();
const vask::database::Table<RemoteBackupNorviDevice>& RemoteBackupNorviDevicesTable();

// Task operations run the join hook (RemoteBackupTask::Join) after the
// statement; its error fails the operation.
void CreateRemoteBackupTask(vask::database::Executor& db, RemoteBackupTask& task);
void UpdateRemoteBackupTask(vask::database::Executor& db, RemoteBackupTask& task,
                            const vask::database::Assignments& values);
void FirstRemoteBackupTask(vask::database::Executor& db, RemoteBackupTask& task, const vask::database::Where& cond);
void FindRemoteBackupTasks(vask::database::Executor& db, RemoteBackupTasks& tasks,
                           const vask::database::Where& cond = {});

void CreateRemoteBackupTaskRun(vask::database::Executor& db, RemoteBackupTaskRun& run);
void UpdateRemoteBackupTaskRun(vask::database::Executor& db, RemoteBackupTaskRun& run,
                               const vask::database::Assignments& values);

// The credential passes through `cryptor` both ways.
void CreateRemoteBackupAccount(vask::database::Executor& db,
                               const std::shared_ptr<const AccountCredentialCryptor>& cryptor,
                               RemoteBackupAccount& account);
void UpdateRemoteBackupAccount(vask::database::Executor& db,
                               const std::shared_ptr<const AccountCredentialCryptor>& cryptor,
                               RemoteBackupAccount& account, const vask::database::Assignments& values);
// Sets a new credential (enciphered) on the account's row.
void UpdateRemoteBackupAccountCredential(vask::database::Executor& db,
                                         const std::shared_ptr<const AccountCredentialCryptor>& cryptor,
                                         RemoteBackupAccount& account, const std::string& credential);

void CreateRemoteBackupRestoration(vask::database::Executor& db, RemoteBackupRestoration& r);
void UpdateRemoteBackupRestoration(vask::database::Executor& db, RemoteBackupRestoration& r,
                                   const vask::database::Assignments& values);

// The single adoption row; false when none was stored.
NCSState GetNCSState(vask::database::Executor& db);
void SetNCSState(vask::database::Executor& db, bool adopted);

// Inserts or replaces the peer console's row by its id.
void SaveRemoteBackupNorviDevice(vask::database::Executor& db, const RemoteBackupNorviDevice& device);

}  // namespace sundrel::model
