-- Group drive roles belong to the directory's groups, which are not rows of
-- table groups: the roles of a group that left the directory are deleted by
-- the program itself.
ALTER TABLE groups_drives_roles DROP CONSTRAINT IF EXISTS groups_drives_roles_group_id_fkey;
