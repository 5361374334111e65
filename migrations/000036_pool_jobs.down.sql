DROP TABLE IF EXISTS system_restore_results;
DROP TABLE IF EXISTS ongoing_alerts;
DROP TABLE IF EXISTS zfs_deduplication_ratio_estimations;
DROP TABLE IF EXISTS cleanups;
DROP TABLE IF EXISTS data_scrubbing_configs;
