CREATE TABLE IF NOT EXISTS key_values (
    key text PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    value jsonb NOT NULL
);
