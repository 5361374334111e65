-- Since when a storage pool has been broken; links on it expire from then.
CREATE TABLE IF NOT EXISTS file_sharing_broken_storage_pool_times (
    storage_pool_id text PRIMARY KEY,
    since timestamptz NOT NULL
);

-- One link per item: the later links of an item are set aside (their console
-- tokens are withdrawn after set-up) and a unique index keeps it so.
CREATE TABLE IF NOT EXISTS file_sharings_migrate_single_link_per_file (
    id uuid PRIMARY KEY,
    token text NOT NULL,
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
CREATE TABLE IF NOT EXISTS file_sharings_users_migrate_single_link_per_file (
    file_sharing_id uuid NOT NULL,
    user_id uuid NOT NULL,
    PRIMARY KEY (file_sharing_id, user_id)
);

CREATE TEMPORARY TABLE file_sharings_set_aside ON COMMIT DROP AS
SELECT id FROM (
    SELECT id, row_number() OVER (
        PARTITION BY CASE WHEN shared_drive_id IS NOT NULL THEN shared_drive_id ELSE policy_id END,
                     shared_drive_id IS NULL, resource_path
        ORDER BY created_at, id) AS n
    FROM file_sharings
    WHERE shared_drive_id IS NOT NULL OR policy_id IS NOT NULL
) ranked
WHERE n > 1;

INSERT INTO file_sharings_migrate_single_link_per_file
SELECT id, token, type, expires_at, access_limit, password, created_by, shared_drive_id, policy_id,
       resource_path, accessed_times, created_at, updated_at, revoked_at
FROM file_sharings WHERE id IN (SELECT id FROM file_sharings_set_aside)
ON CONFLICT (id) DO NOTHING;
INSERT INTO file_sharings_users_migrate_single_link_per_file
SELECT file_sharing_id, user_id FROM file_sharings_users
WHERE file_sharing_id IN (SELECT id FROM file_sharings_set_aside)
ON CONFLICT DO NOTHING;
DELETE FROM file_sharings WHERE id IN (SELECT id FROM file_sharings_set_aside);

CREATE UNIQUE INDEX IF NOT EXISTS file_sharings_shared_drive_item_idx
    ON file_sharings (shared_drive_id, resource_path) WHERE shared_drive_id IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS file_sharings_personal_drive_item_idx
    ON file_sharings (policy_id, resource_path) WHERE shared_drive_id IS NULL;
