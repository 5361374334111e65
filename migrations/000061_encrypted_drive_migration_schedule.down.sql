DROP TABLE IF EXISTS encrypted_drive_migration_schedules;
