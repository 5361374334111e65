DROP INDEX IF EXISTS idx_system_events_created_at_id;
