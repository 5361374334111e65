-- Shared drives are found by name (their folder, their share, every lookup by
-- name), so two shared drives never share one. USB rows carry volume labels,
-- which may repeat, and stay outside the constraint.
CREATE UNIQUE INDEX IF NOT EXISTS shared_drives_shared_name_key ON shared_drives (name) WHERE type = 'shared';
