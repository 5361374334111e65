DROP TABLE IF EXISTS disk_smart_test_histories;
DROP TABLE IF EXISTS raid_groups;
DROP TABLE IF EXISTS storage_pools;
