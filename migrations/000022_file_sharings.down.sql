DROP TABLE IF EXISTS file_sharings_users;
DROP TABLE IF EXISTS file_sharings;
