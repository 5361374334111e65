DROP TABLE IF EXISTS file_upload_infos;
