-- Group names are unique: a second group of the same name is refused.
CREATE UNIQUE INDEX IF NOT EXISTS groups_name_key ON groups (name);
