CREATE TABLE IF NOT EXISTS file_sharings (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    token text NOT NULL UNIQUE,
    type text NOT NULL,
    expires_at timestamptz,
    access_limit bigint NOT NULL DEFAULT 0,
    password text NOT NULL DEFAULT '',
    created_by uuid,
    shared_drive_id uuid,
    policy_id uuid,
    resource_path text NOT NULL DEFAULT '',
    accessed_times bigint NOT NULL DEFAULT 0,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    revoked_at timestamptz
);
CREATE INDEX IF NOT EXISTS file_sharings_created_by_idx ON file_sharings (created_by);
CREATE INDEX IF NOT EXISTS file_sharings_shared_drive_id_idx ON file_sharings (shared_drive_id);
CREATE INDEX IF NOT EXISTS file_sharings_policy_id_idx ON file_sharings (policy_id);

CREATE TABLE IF NOT EXISTS file_sharings_users (
    file_sharing_id uuid NOT NULL REFERENCES file_sharings (id) ON DELETE CASCADE,
    user_id uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    PRIMARY KEY (file_sharing_id, user_id)
);
CREATE INDEX IF NOT EXISTS file_sharings_users_user_id_idx ON file_sharings_users (user_id);
