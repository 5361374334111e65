#pragma once

#include <vector>

#include "internal/model/schedule/snapshot.h"
#include "vask/database/db.h"

namespace sundrel::model {

const vask::database::Table<PersonalDriveSnapshot>& PersonalDriveSnapshotsTable();
const vask::database::Table<SharedDriveSnapshot>& SharedDriveSnapshotsTable();
const vask::database::Table<PersonalDriveSnapshotSetting>& PersonalDriveSnapshotSettingsTable();
const vask::database::Table<SharedDriveSnapshotSetting>& SharedDriveSnapshotSettingsTable();
const vask::database::Table<PersonalDriveSnapshotRun>& PersonalDriveSnapshotRunsTable();
const vask::database::Table<SharedDriveSnapshotRun>& SharedDriveSnapshotRunsTable();
const vask::database::Table<PersonalDriveSnapshotRemoval>& PersonalDriveSnapshotRemovalsTable();
const vask::database::Table<SharedDriveSnapshotRemoval>& SharedDriveSnapshotRemovalsTable();

// Inserts with the record base's hooks (a nil id becomes a random one).
void CreatePersonalDriveSnapshot(vask::database::Executor& db, PersonalDriveSnapshot& s);
void CreateSharedDriveSnapshot(vask::database::Executor& db, SharedDriveSnapshot& s);
void CreatePersonalDriveSnapshotSetting(vask::database::Executor& db, PersonalDriveSnapshotSetting& s);
void CreateSharedDriveSnapshotSetting(vask::database::Executor& db, SharedDriveSnapshotSetting& s);
void CreatePersonalDriveSnapshotRun(vask::database::Executor& db, PersonalDriveSnapshotRun& r);
void CreateSharedDriveSnapshotRun(vask::database::Executor& db, SharedDriveSnapshotRun& r);
void CreatePersonalDriveSnapshotRemoval(vask::database::Executor& db, PersonalDriveSnapshotRemoval& r);
void CreateSharedDriveSnapshotRemoval(vask::database::Executor& db, SharedDriveSnapshotRemoval& r);

// Partial update of a snapshot row by the given fields (nothing when none).
void UpdatePersonalDriveSnapshot(vask::database::Executor& db, PersonalDriveSnapshot& s, const SnapshotUpdate& u);
void UpdateSharedDriveSnapshot(vask::database::Executor& db, SharedDriveSnapshot& s, const SnapshotUpdate& u);

// Loads with the after-find hooks; First throws record-not-found.
void FirstPersonalDriveSnapshotSetting(vask::database::Executor& db, PersonalDriveSnapshotSetting& s,
                                       const vask::database::Where& cond);
void FindPersonalDriveSnapshotSettings(vask::database::Executor& db, std::vector<PersonalDriveSnapshotSetting>& out,
                                       const vask::database::Where& cond = {});
void FirstSharedDriveSnapshotSetting(vask::database::Executor& db, SharedDriveSnapshotSetting& s,
                                     const vask::database::Where& cond);
void FindSharedDriveSnapshotSettings(vask::database::Executor& db, std::vector<SharedDriveSnapshotSetting>& out,
                                     const vask::database::Where& cond = {});

}  // namespace sundrel::model
