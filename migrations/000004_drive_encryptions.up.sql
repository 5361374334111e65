-- The drive ids are uuid columns so that they join with the drive tables.
CREATE TABLE IF NOT EXISTS personal_drive_encryptions (
    id uuid PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    status text NOT NULL,
    error_code text NOT NULL DEFAULT '',
    error_metadata json NOT NULL DEFAULT '{}',
    policy_id uuid NOT NULL
);
CREATE INDEX IF NOT EXISTS personal_drive_encryptions_policy_id_idx ON personal_drive_encryptions (policy_id);

CREATE TABLE IF NOT EXISTS shared_drive_encryptions (
    id uuid PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    status text NOT NULL,
    error_code text NOT NULL DEFAULT '',
    error_metadata json NOT NULL DEFAULT '{}',
    shared_drive_id uuid NOT NULL
);
CREATE INDEX IF NOT EXISTS shared_drive_encryptions_shared_drive_id_idx ON shared_drive_encryptions (shared_drive_id);

CREATE TABLE IF NOT EXISTS encrypted_personal_drive_failed_migrations (
    id uuid PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    policy_id uuid NOT NULL,
    error_code text NOT NULL DEFAULT ''
);

CREATE TABLE IF NOT EXISTS encrypted_shared_drive_failed_migrations (
    id uuid PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    shared_drive_id uuid NOT NULL,
    error_code text NOT NULL DEFAULT ''
);
