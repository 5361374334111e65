DROP TRIGGER IF EXISTS trg_m365_users_change_version ON m365_users;
DROP FUNCTION IF EXISTS m365_users_set_change_version();
DROP SEQUENCE IF EXISTS m365_users_change_version_seq;
