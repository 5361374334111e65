CREATE TABLE IF NOT EXISTS shared_drives (
    id uuid PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    quota bigint NOT NULL DEFAULT 0,
    storage_pool_id text,
    type text NOT NULL DEFAULT 'shared',
    name varchar(128) NOT NULL,
    status text NOT NULL DEFAULT 'active',
    deactivated_at timestamptz,
    usb jsonb DEFAULT NULL,
    deduplication_ever_enabled boolean NOT NULL DEFAULT false,
    nfs_isolated boolean NOT NULL DEFAULT false,
    samba_recycle_enabled boolean NOT NULL DEFAULT false
);
CREATE INDEX IF NOT EXISTS shared_drives_name_idx ON shared_drives (name);
CREATE INDEX IF NOT EXISTS shared_drives_storage_pool_id_idx ON shared_drives (storage_pool_id);

CREATE TABLE IF NOT EXISTS shared_drives_users_roles (
    shared_drive_id uuid NOT NULL REFERENCES shared_drives (id) ON DELETE CASCADE,
    user_id uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    role_id uuid NOT NULL REFERENCES roles (id),
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (shared_drive_id, user_id)
);
CREATE INDEX IF NOT EXISTS shared_drives_users_roles_user_id_idx ON shared_drives_users_roles (user_id);
