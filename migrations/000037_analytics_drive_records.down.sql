DROP TABLE IF EXISTS analytics_drive_records;
