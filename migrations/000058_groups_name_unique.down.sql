DROP INDEX IF EXISTS groups_name_key;
