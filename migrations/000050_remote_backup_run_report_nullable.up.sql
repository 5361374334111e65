-- A run's report is null until the run ends with per-source results (a
-- succeeded run without any keeps it null).
ALTER TABLE remote_backup_task_runs ALTER COLUMN report DROP DEFAULT;
ALTER TABLE remote_backup_task_runs ALTER COLUMN report DROP NOT NULL;
