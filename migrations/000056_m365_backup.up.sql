-- The Microsoft 365 backup: tenant applications, tenant users, backup tasks,
-- the per-user backup states (which are also the backup queue), the cloud
-- copy queue, snapshot rows, protection locks, restorations and pending
-- cloud restores.
CREATE TABLE IF NOT EXISTS m365_applications (
    application_id text PRIMARY KEY,
    tenant_id text NOT NULL,
    tenant_name text NOT NULL DEFAULT '',
    application_object_id text NOT NULL DEFAULT '',
    credentials text NOT NULL DEFAULT '',
    users_delta_link text NOT NULL DEFAULT '',
    auth_error text NOT NULL DEFAULT '',
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT uq_m365_applications_tenant_id UNIQUE (tenant_id)
);

CREATE TABLE IF NOT EXISTS m365_users (
    tenant_id varchar(255) NOT NULL,
    user_id varchar(255) NOT NULL,
    user_principal_name varchar(255) NOT NULL,
    display_name varchar(255) NOT NULL DEFAULT '',
    user_type text NOT NULL DEFAULT '',
    deleted boolean NOT NULL DEFAULT false,
    synced_at timestamptz,
    created_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    change_version bigint NOT NULL DEFAULT 0,
    PRIMARY KEY (tenant_id, user_id)
);
CREATE INDEX IF NOT EXISTS idx_m365_users_change_version ON m365_users (change_version);

CREATE TABLE IF NOT EXISTS m365_backup_tasks (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    name text NOT NULL DEFAULT '',
    tenant_id text NOT NULL DEFAULT '',
    storage_pool_id text NOT NULL DEFAULT '',
    services integer[] NOT NULL DEFAULT '{}',
    schedule jsonb,
    last_trigger_time timestamptz,
    retention_policy jsonb,
    immutability_enabled boolean NOT NULL DEFAULT false,
    auto_enable_new_users boolean NOT NULL DEFAULT false,
    cloud_backup_enabled boolean NOT NULL DEFAULT false,
    cloud_sync_at timestamptz,
    cloud_backup_status integer NOT NULL DEFAULT 1,
    cloud_backup_trigger_priority integer NOT NULL DEFAULT 0,
    cloud_backup_trigger_time timestamptz,
    encryption_enabled boolean NOT NULL DEFAULT false,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    created_by_user_id uuid
);
CREATE INDEX IF NOT EXISTS idx_m365_backup_tasks_tenant_id ON m365_backup_tasks (tenant_id);
CREATE INDEX IF NOT EXISTS idx_m365_backup_tasks_storage_pool_id ON m365_backup_tasks (storage_pool_id);

-- Rows of a task go with it.
CREATE TABLE IF NOT EXISTS m365_task_service_backup_states (
    id uuid NOT NULL DEFAULT gen_random_uuid() UNIQUE,
    task_id uuid NOT NULL REFERENCES m365_backup_tasks (id) ON DELETE CASCADE,
    entity_type integer NOT NULL,
    entity_id varchar(255) NOT NULL,
    service integer NOT NULL,
    enabled boolean NOT NULL DEFAULT false,
    data_deleting boolean NOT NULL DEFAULT false,
    status integer NOT NULL DEFAULT 1,
    last_backup_time timestamptz,
    last_error text NOT NULL DEFAULT '',
    trigger_priority integer NOT NULL DEFAULT 0,
    trigger_time timestamptz,
    item_count integer NOT NULL DEFAULT 0,
    error_count integer NOT NULL DEFAULT 0,
    latest_version bigint NOT NULL DEFAULT 0,
    total_size bigint NOT NULL DEFAULT 0,
    error_file_path text NOT NULL DEFAULT '',
    updated_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (task_id, entity_type, entity_id, service)
);
CREATE INDEX IF NOT EXISTS idx_m365_backup_states_queue
    ON m365_task_service_backup_states (task_id, trigger_priority DESC, trigger_time)
    WHERE trigger_priority > 0;
CREATE INDEX IF NOT EXISTS idx_m365_backup_states_entity ON m365_task_service_backup_states (entity_type, entity_id);

CREATE TABLE IF NOT EXISTS m365_task_service_cloud_backup_states (
    task_id uuid NOT NULL REFERENCES m365_backup_tasks (id) ON DELETE CASCADE,
    entity_type integer NOT NULL,
    entity_id varchar(255) NOT NULL,
    service integer NOT NULL,
    status integer NOT NULL DEFAULT 1,
    last_error text NOT NULL DEFAULT '',
    trigger_priority integer NOT NULL DEFAULT 0,
    trigger_time timestamptz,
    item_count integer NOT NULL DEFAULT 0,
    total_item_count integer NOT NULL DEFAULT 0,
    updated_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (task_id, entity_type, entity_id, service)
);

-- A snapshot of a vanished state is unreachable, so it goes with the state.
CREATE TABLE IF NOT EXISTS m365_snapshots (
    serial_id bigserial PRIMARY KEY,
    id uuid NOT NULL DEFAULT gen_random_uuid() UNIQUE,
    backup_state_id uuid NOT NULL REFERENCES m365_task_service_backup_states (id) ON DELETE CASCADE,
    version bigint NOT NULL,
    created_at timestamptz NOT NULL,
    CONSTRAINT uq_m365_snapshots_state_version UNIQUE (backup_state_id, version)
);
CREATE INDEX IF NOT EXISTS idx_m365_snapshots_created_at ON m365_snapshots (created_at);

CREATE TABLE IF NOT EXISTS m365_task_protection_locks (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    task_id uuid NOT NULL REFERENCES m365_backup_tasks (id) ON DELETE CASCADE,
    time timestamptz NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT uq_m365_task_protection_locks_task_time UNIQUE (task_id, time)
);

CREATE TABLE IF NOT EXISTS m365_restorations (
    id text PRIMARY KEY,
    task_id uuid NOT NULL REFERENCES m365_backup_tasks (id) ON DELETE CASCADE,
    source_user_id text NOT NULL,
    target_user_id text NOT NULL,
    service integer NOT NULL,
    version bigint NOT NULL,
    items text NOT NULL DEFAULT '[]',
    conflict_resolution text NOT NULL,
    restore_path text NOT NULL DEFAULT '',
    restore_permissions boolean NOT NULL DEFAULT false,
    error text NOT NULL DEFAULT '',
    status integer NOT NULL DEFAULT 1,
    total_items bigint NOT NULL DEFAULT 0,
    processed_items bigint NOT NULL DEFAULT 0,
    failed_items bigint NOT NULL DEFAULT 0,
    created_at timestamptz NOT NULL DEFAULT now(),
    started_at timestamptz,
    completed_at timestamptz
);
CREATE INDEX IF NOT EXISTS idx_m365_restorations_task_id ON m365_restorations (task_id);
CREATE INDEX IF NOT EXISTS idx_m365_restorations_source_user ON m365_restorations (source_user_id);
CREATE INDEX IF NOT EXISTS idx_m365_restorations_target_user ON m365_restorations (target_user_id);
CREATE INDEX IF NOT EXISTS idx_m365_restorations_service ON m365_restorations (service);

CREATE TABLE IF NOT EXISTS m365_cloud_pending_restores (
    task_id uuid NOT NULL REFERENCES m365_backup_tasks (id) ON DELETE CASCADE,
    user_id varchar(255) NOT NULL,
    target_version bigint NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (task_id, user_id, target_version)
);
