DROP TABLE IF EXISTS shadow_user_secrets;
DROP TABLE IF EXISTS drive_secrets;
