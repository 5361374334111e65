CREATE TABLE IF NOT EXISTS analytics_drive_records (
    id bigserial PRIMARY KEY,
    info jsonb NOT NULL DEFAULT '{}'
);
