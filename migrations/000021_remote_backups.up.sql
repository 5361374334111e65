CREATE TABLE IF NOT EXISTS remote_backup_tasks (
    id uuid PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    name text NOT NULL UNIQUE,
    user_id uuid,
    remote_type text NOT NULL,
    remote_ip text NOT NULL DEFAULT '',
    remote_port bigint NOT NULL DEFAULT 0,
    remote_username text NOT NULL DEFAULT '',
    remote_transport text NOT NULL DEFAULT 'ssh',
    remote_norvi_device_id text,
    remote_oauth2_account text,
    remote_access_key text,
    remote_root_path text,
    remote_account_id uuid,
    remote_encrypted_secret text,
    schedule_interval bigint NOT NULL DEFAULT 0,
    schedule_weekdays text NOT NULL DEFAULT '',
    schedule_monthdays text NOT NULL DEFAULT '',
    schedule_first_run_time text NOT NULL DEFAULT '',
    schedule_last_run_time text NOT NULL DEFAULT '',
    schedule_enable boolean NOT NULL DEFAULT false,
    keep_destination_data boolean NOT NULL DEFAULT false,
    source_dirs text NOT NULL DEFAULT '',
    destination_dir text NOT NULL DEFAULT '',
    destination_dir_conflicted boolean NOT NULL DEFAULT false,
    destination_dir_rename_required boolean NOT NULL DEFAULT false,
    destination_dir_rename_skipped boolean NOT NULL DEFAULT false,
    bw_limit bigint NOT NULL DEFAULT 0,
    verify_checksum boolean NOT NULL DEFAULT false,
    deleted_at timestamptz,
    gid_orphan_repaired boolean NOT NULL DEFAULT false,
    ncs_inheritance_pending boolean NOT NULL DEFAULT false
);
CREATE INDEX IF NOT EXISTS remote_backup_tasks_user_id_idx ON remote_backup_tasks (user_id);
CREATE INDEX IF NOT EXISTS remote_backup_tasks_remote_account_id_idx ON remote_backup_tasks (remote_account_id);

CREATE TABLE IF NOT EXISTS remote_backup_task_runs (
    id uuid PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    trigger text,
    status text NOT NULL,
    error_codes text NOT NULL DEFAULT '',
    started_at timestamptz DEFAULT NULL,
    finished_at timestamptz DEFAULT NULL,
    task_id uuid NOT NULL,
    report jsonb NOT NULL DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS remote_backup_task_runs_task_id_idx ON remote_backup_task_runs (task_id, created_at);

CREATE TABLE IF NOT EXISTS remote_backup_accounts (
    id uuid PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    account text NOT NULL,
    user_id uuid NOT NULL,
    remote_type text NOT NULL,
    remote_account text NOT NULL,
    credential text NOT NULL,
    status text NOT NULL DEFAULT 'active',
    metadata jsonb NOT NULL DEFAULT '{}'
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_user_remote_type_account ON remote_backup_accounts (user_id, remote_type, remote_account);

CREATE TABLE IF NOT EXISTS remote_backup_restorations (
    id uuid PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    task_id uuid NOT NULL,
    source_version_id bigint NOT NULL,
    source_snapshot_id uuid NOT NULL,
    scope_type text NOT NULL,
    scope_json jsonb NOT NULL,
    conflict_resolution text NOT NULL,
    restore_path text,
    status text NOT NULL,
    progress_total bigint NOT NULL DEFAULT 0,
    progress_processed bigint NOT NULL DEFAULT 0,
    progress_failed bigint NOT NULL DEFAULT 0,
    error_csv_path text,
    error_log_path text,
    triggered_by_user_id uuid,
    started_at timestamptz,
    finished_at timestamptz
);
CREATE INDEX IF NOT EXISTS remote_backup_restorations_task_id_idx ON remote_backup_restorations (task_id);

-- One row at most.
CREATE TABLE IF NOT EXISTS ncs_state (
    id smallint PRIMARY KEY DEFAULT 1 CHECK (id = 1),
    is_ncs_adopted boolean NOT NULL DEFAULT false
);

CREATE TABLE IF NOT EXISTS remote_backup_norvi_devices (
    id text PRIMARY KEY,
    name text NOT NULL,
    model text NOT NULL
);
