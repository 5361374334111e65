DROP TABLE IF EXISTS remote_backup_norvi_devices;
DROP TABLE IF EXISTS ncs_state;
DROP TABLE IF EXISTS remote_backup_restorations;
DROP TABLE IF EXISTS remote_backup_accounts;
DROP TABLE IF EXISTS remote_backup_task_runs;
DROP TABLE IF EXISTS remote_backup_tasks;
