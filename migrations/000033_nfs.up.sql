CREATE TABLE IF NOT EXISTS nfs_clients (
    name text PRIMARY KEY,
    error_codes text NOT NULL DEFAULT ''
);

-- The nil drive id marks a row that only registers its client.
CREATE TABLE IF NOT EXISTS nfs_shared_drive_rules (
    shared_drive_id uuid NOT NULL,
    client text NOT NULL,
    options jsonb NOT NULL DEFAULT '{}',
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (shared_drive_id, client)
);
CREATE INDEX IF NOT EXISTS idx_nfs_shared_drive_rules_client ON nfs_shared_drive_rules (client);
