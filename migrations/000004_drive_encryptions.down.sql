DROP TABLE IF EXISTS encrypted_shared_drive_failed_migrations;
DROP TABLE IF EXISTS encrypted_personal_drive_failed_migrations;
DROP TABLE IF EXISTS shared_drive_encryptions;
DROP TABLE IF EXISTS personal_drive_encryptions;
