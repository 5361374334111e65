DROP TABLE IF EXISTS sys_log_keywords;
DROP TABLE IF EXISTS sys_log_templates;
DROP TABLE IF EXISTS sys_logs;
