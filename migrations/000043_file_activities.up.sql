-- The file activity journal: one row per recorded operation on a drive item
-- (two for a copy or a move between drives), written in batches and trimmed
-- to the newest rows by retention. Inode numbers are unsigned 64-bit values
-- kept in bigint columns by their bit pattern: only equality is asked of them.
CREATE TABLE IF NOT EXISTS file_activities (
    id bigserial PRIMARY KEY,
    created_at timestamptz NOT NULL,
    user_id uuid NOT NULL,
    action integer NOT NULL,
    sub_action integer NOT NULL DEFAULT 0,
    is_shared_drive boolean NOT NULL DEFAULT false,
    drive_id uuid NOT NULL,
    root_type integer NOT NULL DEFAULT 0,
    path text NOT NULL DEFAULT '',
    is_dir boolean NOT NULL DEFAULT false,
    ino bigint NOT NULL DEFAULT 0,
    dir_ino bigint NOT NULL DEFAULT 0,
    data bytea,
    previous_root_type integer,
    previous_path text,
    previous_dir_ino bigint
);
-- The activities of one item, of the items of a folder and of the items
-- moved out of it, newest id first.
CREATE INDEX IF NOT EXISTS idx_file_activities_drive_ino ON file_activities (drive_id, ino, id);
CREATE INDEX IF NOT EXISTS idx_file_activities_drive_dir_ino ON file_activities (drive_id, dir_ino, id);
CREATE INDEX IF NOT EXISTS idx_file_activities_drive_previous_dir_ino ON file_activities (drive_id, previous_dir_ino, id)
    WHERE previous_dir_ino IS NOT NULL;
-- Snapshot rows of a drive, which item listings may add.
CREATE INDEX IF NOT EXISTS idx_file_activities_drive_snapshots ON file_activities (drive_id, action, id)
    WHERE action IN (6, 7);
-- The system log view: shared-drive rows by time and id, of all drives or one.
CREATE INDEX IF NOT EXISTS idx_file_activities_shared_created ON file_activities (created_at, id)
    WHERE is_shared_drive;
CREATE INDEX IF NOT EXISTS idx_file_activities_shared_drive_created ON file_activities (drive_id, created_at, id)
    WHERE is_shared_drive;
