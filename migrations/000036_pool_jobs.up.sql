CREATE TABLE IF NOT EXISTS data_scrubbing_configs (
    id uuid PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    pool_id text NOT NULL,
    schedule_enable boolean NOT NULL DEFAULT false,
    schedule_frequency_months integer NOT NULL DEFAULT 0,
    schedule_monthdays text NOT NULL DEFAULT '',
    schedule_start_date text NOT NULL DEFAULT '',
    schedule_first_run_time text NOT NULL DEFAULT ''
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_data_scrubbing_configs_pool_id ON data_scrubbing_configs (pool_id);

CREATE TABLE IF NOT EXISTS cleanups (
    id uuid PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    finished_at timestamptz
);

CREATE TABLE IF NOT EXISTS zfs_deduplication_ratio_estimations (
    id text PRIMARY KEY,
    drive_id text NOT NULL,
    status text NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    finished_at timestamptz,
    estimated_savings bigint DEFAULT 0,
    deduplication_ratio double precision DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_drive_status ON zfs_deduplication_ratio_estimations (drive_id, status);
CREATE INDEX IF NOT EXISTS idx_created_at ON zfs_deduplication_ratio_estimations (created_at);

CREATE TABLE IF NOT EXISTS ongoing_alerts (
    key text PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS system_restore_results (
    id uuid PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    is_success boolean NOT NULL,
    error_message text
);
