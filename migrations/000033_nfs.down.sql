DROP TABLE IF EXISTS nfs_shared_drive_rules;
DROP TABLE IF EXISTS nfs_clients;
