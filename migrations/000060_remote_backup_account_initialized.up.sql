-- Set once the per-task credentials have been moved onto accounts.
ALTER TABLE settings ADD COLUMN IF NOT EXISTS remote_backup_account_initialized boolean NOT NULL DEFAULT false;
