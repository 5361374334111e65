DROP INDEX IF EXISTS shared_drives_shared_name_key;
