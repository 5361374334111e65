DELETE FROM groups_drives_roles WHERE group_id NOT IN (SELECT id FROM groups);
ALTER TABLE groups_drives_roles
    ADD CONSTRAINT groups_drives_roles_group_id_fkey FOREIGN KEY (group_id) REFERENCES groups (id) ON DELETE CASCADE;
