-- The throughput history of the storage pools: one row per pool and time
-- bin, rates in KB/s. Rows are pruned by age over all pools, hence the
-- index on the time alone.
CREATE TABLE IF NOT EXISTS io_stats (
    read_kbytes_per_second double precision NOT NULL DEFAULT 0,
    write_kbytes_per_second double precision NOT NULL DEFAULT 0,
    storage_pool_id text NOT NULL,
    "timestamp" timestamp NOT NULL,
    PRIMARY KEY (storage_pool_id, "timestamp")
);
CREATE INDEX IF NOT EXISTS idx_io_stats_timestamp ON io_stats ("timestamp");
