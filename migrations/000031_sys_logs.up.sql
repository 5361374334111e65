CREATE TABLE IF NOT EXISTS sys_logs (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    category text NOT NULL,
    event jsonb NOT NULL DEFAULT '{}',
    template_revision integer NOT NULL,
    message text NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS idx_sys_logs_created_at ON sys_logs (created_at);
CREATE INDEX IF NOT EXISTS idx_sys_logs_category ON sys_logs (category);

CREATE TABLE IF NOT EXISTS sys_log_templates (
    event_type text NOT NULL,
    template text NOT NULL,
    revision integer NOT NULL,
    PRIMARY KEY (event_type, revision)
);

CREATE TABLE IF NOT EXISTS sys_log_keywords (
    word text PRIMARY KEY
);
