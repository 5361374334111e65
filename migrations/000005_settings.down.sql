DROP TABLE IF EXISTS samba_recycle_migration_failures;
DROP TABLE IF EXISTS rsync_service_settings;
DROP TABLE IF EXISTS file_type_stats;
DROP TABLE IF EXISTS connections;
DROP TABLE IF EXISTS preferences;
DROP TABLE IF EXISTS settings;
