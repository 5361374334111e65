-- Small pieces of per-user interface state, JSON values under keys the
-- clients choose.
CREATE TABLE IF NOT EXISTS user_states (
    user_id uuid NOT NULL,
    key text NOT NULL,
    value jsonb NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (user_id, key)
);
