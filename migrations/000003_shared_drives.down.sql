DROP TABLE IF EXISTS shared_drives_users_roles;
DROP TABLE IF EXISTS shared_drives;
