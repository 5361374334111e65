-- The default host group: no kernel target while its IQN is empty. It starts
-- disabled, so the target it becomes accepts no login until an administrator
-- enables it.
INSERT INTO iscsi_targets (id, name, iqn, enabled)
VALUES ('d16597db-488a-4e2e-ac65-bbf843718a53', 'Default', '', false)
ON CONFLICT (id) DO NOTHING;

-- Pending: the host-group performance parameters of the saved target
-- configuration are migrated once, then this row is removed.
INSERT INTO key_values (key, value)
VALUES ('iscsi.host_group_performance_params_migration', 'true')
ON CONFLICT (key) DO NOTHING;
