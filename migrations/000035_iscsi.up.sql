CREATE TABLE IF NOT EXISTS iscsi_targets (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    name text NOT NULL UNIQUE,
    iqn varchar(255) NOT NULL UNIQUE,
    enabled boolean NOT NULL DEFAULT false,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS iscsi_luns (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    name text NOT NULL UNIQUE,
    drive_name text NOT NULL UNIQUE,
    storage_pool_id text NOT NULL,
    quota_gb integer NOT NULL,
    provision_type varchar(10) NOT NULL,
    data_sync text NOT NULL,
    record_size text NOT NULL,
    compression_level text NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS iscsi_target_acls (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    target_id uuid NOT NULL REFERENCES iscsi_targets (id) ON DELETE CASCADE,
    iqn varchar(255) NOT NULL,
    os_type text NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS iscsi_target_luns (
    target_id uuid NOT NULL REFERENCES iscsi_targets (id) ON DELETE CASCADE,
    lun_id uuid NOT NULL REFERENCES iscsi_luns (id) ON DELETE CASCADE,
    logical_index integer NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (target_id, logical_index)
);

CREATE TABLE IF NOT EXISTS iscsi_target_portals (
    target_id uuid NOT NULL REFERENCES iscsi_targets (id) ON DELETE CASCADE,
    ip_address text NOT NULL,
    port integer NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (target_id, ip_address)
);
