DROP TABLE IF EXISTS photo_backup_preferences;
DROP TABLE IF EXISTS photo_backup_folders;
