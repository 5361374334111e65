CREATE TABLE IF NOT EXISTS personal_drive_snapshots (
    id uuid PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    name text NOT NULL,
    description text NOT NULL DEFAULT '',
    locked boolean NOT NULL DEFAULT false,
    user_id uuid NOT NULL
);
CREATE INDEX IF NOT EXISTS personal_drive_snapshots_user_id_idx ON personal_drive_snapshots (user_id, created_at);

CREATE TABLE IF NOT EXISTS shared_drive_snapshots (
    id uuid PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    name text NOT NULL,
    description text NOT NULL DEFAULT '',
    locked boolean NOT NULL DEFAULT false,
    shared_drive_id uuid NOT NULL
);
CREATE INDEX IF NOT EXISTS shared_drive_snapshots_shared_drive_id_idx ON shared_drive_snapshots (shared_drive_id, created_at);

CREATE TABLE IF NOT EXISTS personal_drive_snapshot_settings (
    id uuid PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    schedule_interval bigint NOT NULL DEFAULT 0,
    schedule_weekdays text NOT NULL DEFAULT '',
    schedule_monthdays text NOT NULL DEFAULT '',
    schedule_first_run_time text NOT NULL DEFAULT '',
    schedule_last_run_time text NOT NULL DEFAULT '',
    schedule_enable boolean NOT NULL DEFAULT false,
    paused boolean NOT NULL DEFAULT false,
    max_snapshots bigint NOT NULL DEFAULT 0,
    user_id uuid NOT NULL UNIQUE
);

CREATE TABLE IF NOT EXISTS shared_drive_snapshot_settings (
    id uuid PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    schedule_interval bigint NOT NULL DEFAULT 0,
    schedule_weekdays text NOT NULL DEFAULT '',
    schedule_monthdays text NOT NULL DEFAULT '',
    schedule_first_run_time text NOT NULL DEFAULT '',
    schedule_last_run_time text NOT NULL DEFAULT '',
    schedule_enable boolean NOT NULL DEFAULT false,
    paused boolean NOT NULL DEFAULT false,
    max_snapshots bigint NOT NULL DEFAULT 0,
    shared_drive_id uuid NOT NULL UNIQUE
);

CREATE TABLE IF NOT EXISTS personal_drive_snapshot_runs (
    id uuid PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    trigger text,
    status text NOT NULL,
    error_codes text NOT NULL DEFAULT '',
    started_at timestamptz DEFAULT NULL,
    finished_at timestamptz DEFAULT NULL,
    user_id uuid NOT NULL,
    snapshot_id uuid DEFAULT NULL
);
CREATE INDEX IF NOT EXISTS personal_drive_snapshot_runs_user_id_idx ON personal_drive_snapshot_runs (user_id, created_at);

CREATE TABLE IF NOT EXISTS shared_drive_snapshot_runs (
    id uuid PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    trigger text,
    status text NOT NULL,
    error_codes text NOT NULL DEFAULT '',
    started_at timestamptz DEFAULT NULL,
    finished_at timestamptz DEFAULT NULL,
    shared_drive_id uuid NOT NULL,
    snapshot_id uuid DEFAULT NULL
);
CREATE INDEX IF NOT EXISTS shared_drive_snapshot_runs_shared_drive_id_idx ON shared_drive_snapshot_runs (shared_drive_id, created_at);

CREATE TABLE IF NOT EXISTS personal_drive_snapshot_removals (
    id uuid PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    user_id uuid NOT NULL
);

CREATE TABLE IF NOT EXISTS shared_drive_snapshot_removals (
    id uuid PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    shared_drive_id uuid NOT NULL
);
