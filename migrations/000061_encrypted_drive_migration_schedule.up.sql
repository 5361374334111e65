-- The switch of the nightly encrypted drive migration job: one row, off
-- until an administrator schedules the migration.
CREATE TABLE IF NOT EXISTS encrypted_drive_migration_schedules (
    id uuid PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    enable boolean NOT NULL DEFAULT false
);
INSERT INTO encrypted_drive_migration_schedules (id, enable)
SELECT '00000000-0000-4000-8000-000000000061', false
WHERE NOT EXISTS (SELECT 1 FROM encrypted_drive_migration_schedules);
