-- The history of every disk and cache-slot disk: temperature, throughput
-- (null for a disk that reports no IO statistics), bad sectors and remaining
-- life span, one row per disk (slot and serial) and time bin.
CREATE TABLE IF NOT EXISTS disk_stats (
    temperature double precision NOT NULL DEFAULT 0,
    read_kbytes_per_second double precision,
    write_kbytes_per_second double precision,
    bad_sector_count bigint NOT NULL DEFAULT 0,
    life_span bigint,
    storage_pool_ids text[] NOT NULL DEFAULT '{}',
    slot_id text NOT NULL,
    serial text NOT NULL,
    type text NOT NULL DEFAULT '',
    is_cache_slots boolean NOT NULL DEFAULT false,
    "timestamp" timestamp NOT NULL,
    PRIMARY KEY (slot_id, serial, "timestamp")
);
CREATE INDEX IF NOT EXISTS idx_disk_stats_timestamp ON disk_stats ("timestamp");
CREATE INDEX IF NOT EXISTS idx_disk_stats_storage_pool_ids ON disk_stats USING gin (storage_pool_ids);
