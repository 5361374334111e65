-- A task names its account; an account that tasks still name cannot be
-- deleted (the deletion fails with 23503). Rows written before this key are
-- not checked, so a start-up never fails on an old dangling link.
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'remote_backup_tasks_remote_account_id_fkey') THEN
        ALTER TABLE remote_backup_tasks
            ADD CONSTRAINT remote_backup_tasks_remote_account_id_fkey
            FOREIGN KEY (remote_account_id) REFERENCES remote_backup_accounts (id) NOT VALID;
    END IF;
END
$$;
