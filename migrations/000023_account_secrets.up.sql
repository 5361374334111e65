CREATE TABLE IF NOT EXISTS drive_secrets (
    id uuid PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    message bytea
);

CREATE TABLE IF NOT EXISTS shadow_user_secrets (
    user_id uuid PRIMARY KEY,
    secret_id uuid NOT NULL REFERENCES drive_secrets (id) ON DELETE CASCADE,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now()
);
