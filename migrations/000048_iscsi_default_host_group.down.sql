DELETE FROM key_values WHERE key = 'iscsi.host_group_performance_params_migration';
DELETE FROM iscsi_targets WHERE id = 'd16597db-488a-4e2e-ac65-bbf843718a53';
