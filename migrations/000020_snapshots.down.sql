DROP TABLE IF EXISTS shared_drive_snapshot_removals;
DROP TABLE IF EXISTS personal_drive_snapshot_removals;
DROP TABLE IF EXISTS shared_drive_snapshot_runs;
DROP TABLE IF EXISTS personal_drive_snapshot_runs;
DROP TABLE IF EXISTS shared_drive_snapshot_settings;
DROP TABLE IF EXISTS personal_drive_snapshot_settings;
DROP TABLE IF EXISTS shared_drive_snapshots;
DROP TABLE IF EXISTS personal_drive_snapshots;
