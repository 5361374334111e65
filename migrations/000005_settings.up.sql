CREATE TABLE IF NOT EXISTS settings (
    application_id uuid,
    invoked boolean NOT NULL DEFAULT false,
    created_users boolean NOT NULL DEFAULT false,
    created_policies boolean NOT NULL DEFAULT false,
    created_shared_drives boolean NOT NULL DEFAULT false,
    file_sharing_enabled boolean NOT NULL DEFAULT false,
    alarm_manager_initialized boolean NOT NULL DEFAULT false
);

CREATE TABLE IF NOT EXISTS preferences (
    show_hidden_files boolean NOT NULL DEFAULT false
);

CREATE TABLE IF NOT EXISTS connections (
    record jsonb
);

CREATE TABLE IF NOT EXISTS file_type_stats (
    id uuid PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    record jsonb
);

CREATE TABLE IF NOT EXISTS rsync_service_settings (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    username varchar(64)
);

CREATE TABLE IF NOT EXISTS samba_recycle_migration_failures (
    drive_id uuid NOT NULL,
    drive_type text NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (drive_id, drive_type)
);
