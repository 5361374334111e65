-- Phone photo backup: each user's devices back up into one folder of the
-- user's personal drive (its path inside the drive's data root), and each
-- device keeps its preferences, a JSON object the phone reads back.
CREATE TABLE IF NOT EXISTS photo_backup_folders (
    user_id uuid NOT NULL,
    device_id text NOT NULL,
    folder_path text NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (user_id, device_id)
);

CREATE TABLE IF NOT EXISTS photo_backup_preferences (
    user_id uuid NOT NULL,
    device_id text NOT NULL,
    preferences jsonb NOT NULL,
    updated_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (user_id, device_id)
);
