-- One row per scrub run of a pool: what started it, how far it got, its
-- result and the report of what the scrub found.
CREATE TABLE IF NOT EXISTS data_scrubbing_task_runs (
    id uuid PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    trigger text,
    status text NOT NULL,
    error_codes text NOT NULL DEFAULT '',
    started_at timestamptz,
    finished_at timestamptz,
    pool_id text NOT NULL,
    scrub_status text NOT NULL DEFAULT '',
    report jsonb
);
CREATE INDEX IF NOT EXISTS idx_data_scrubbing_task_runs_pool_id ON data_scrubbing_task_runs (pool_id);
