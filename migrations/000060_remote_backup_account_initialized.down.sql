ALTER TABLE settings DROP COLUMN IF EXISTS remote_backup_account_initialized;
