UPDATE remote_backup_task_runs SET report = '{}' WHERE report IS NULL;
ALTER TABLE remote_backup_task_runs ALTER COLUMN report SET DEFAULT '{}';
ALTER TABLE remote_backup_task_runs ALTER COLUMN report SET NOT NULL;
