DROP TABLE IF EXISTS file_activities;
