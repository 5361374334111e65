-- The pools the storage service created, the raid groups (and ZFS vdev
-- groups) of those pools, and the history of SMART self-tests. Raid-group
-- rows carry their pool's ID without a foreign key: a pool's ID changes
-- while its groups are moved in the same transaction, and rows left by a
-- failed operation may outlive their pool.
CREATE TABLE IF NOT EXISTS storage_pools (
    id text PRIMARY KEY,
    number integer NOT NULL,
    prefer_raid_level text NOT NULL,
    storage_type varchar(20) NOT NULL DEFAULT 'lvm',
    id_for_migration text,
    created_at timestamptz DEFAULT now(),
    updated_at timestamptz DEFAULT now()
);

CREATE TABLE IF NOT EXISTS raid_groups (
    id text PRIMARY KEY,
    number integer NOT NULL,
    storage_pool_id text NOT NULL,
    remnant_reason text DEFAULT '',
    group_type varchar(20) DEFAULT 'data',
    created_at timestamptz DEFAULT now(),
    updated_at timestamptz DEFAULT now()
);
CREATE INDEX IF NOT EXISTS idx_raid_groups_storage_pool_id ON raid_groups (storage_pool_id);

CREATE TABLE IF NOT EXISTS disk_smart_test_histories (
    id bigserial PRIMARY KEY,
    slot_id text NOT NULL,
    serial text NOT NULL,
    is_cache_slots boolean NOT NULL DEFAULT false,
    type text NOT NULL,
    status text NOT NULL,
    result text,
    error_code text,
    aborted_by text,
    created_at timestamptz NOT NULL DEFAULT now(),
    finished_at timestamptz
);
-- The history of one slot and the newest test per slot are read newest first.
CREATE INDEX IF NOT EXISTS idx_disk_smart_test_histories_slot
    ON disk_smart_test_histories (slot_id, is_cache_slots, created_at DESC);
