CREATE TABLE IF NOT EXISTS services (
    id uuid PRIMARY KEY,
    name varchar(32) NOT NULL,
    enable boolean NOT NULL DEFAULT false,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now()
);

-- The rows behind the fixed service ids; the service manager switches them.
INSERT INTO services (id, name, enable) VALUES
    ('738fcc67-1b9c-4154-9ee0-8492a99d06ca', 'nfs', false),
    ('b1e2f3a4-5678-9abc-def0-123456789abc', 'rsync', false),
    ('d0835270-4ff3-44b6-90a7-67215407bd1e', 'samba', false),
    ('4fd39e9a-0e6d-4dc6-9cab-08487915cb95', 'time-machine', false),
    ('3fc987a0-146c-4bf1-a398-ca70f4dcad42', 'ad-integration', false),
    ('a1f4c8e2-7d3b-4e9a-b6c5-9f8a0d1e2c3b', 'samba-recycle-personal-drive', false)
ON CONFLICT (id) DO NOTHING;
