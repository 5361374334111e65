-- New system events, one row per event: the definition's type and severity
-- at the time of writing, the event's message name and its data message.
-- The panel_data column is not created here: the system event service adds
-- it at start-up together with the re-encoding of rows written without it.
CREATE TABLE IF NOT EXISTS system_events (
    id bigserial PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now(),
    event_type integer NOT NULL,
    event_name text NOT NULL,
    severity integer NOT NULL,
    data bytea
);
CREATE INDEX IF NOT EXISTS idx_system_events_created_at ON system_events (created_at);
CREATE INDEX IF NOT EXISTS idx_system_events_event_type ON system_events (event_type);
