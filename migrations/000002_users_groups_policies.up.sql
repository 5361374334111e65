CREATE TABLE IF NOT EXISTS permissions (
    id uuid PRIMARY KEY,
    name varchar(64) NOT NULL UNIQUE
);

CREATE TABLE IF NOT EXISTS roles (
    id uuid PRIMARY KEY,
    name varchar(32) NOT NULL UNIQUE
);

CREATE TABLE IF NOT EXISTS roles_permissions (
    role_id uuid NOT NULL REFERENCES roles (id) ON DELETE CASCADE,
    permission_id uuid NOT NULL REFERENCES permissions (id) ON DELETE CASCADE,
    PRIMARY KEY (role_id, permission_id)
);

CREATE TABLE IF NOT EXISTS policies (
    id uuid PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    name varchar(128),
    quota bigint NOT NULL DEFAULT 0,
    storage_pool_id text,
    enable boolean NOT NULL DEFAULT false,
    type varchar(16),
    disabled_at timestamptz
);
CREATE INDEX IF NOT EXISTS policies_name_idx ON policies (name);

CREATE TABLE IF NOT EXISTS users (
    id uuid PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    username varchar(32) NOT NULL,
    applied_policy_id uuid,
    must_change_password boolean NOT NULL DEFAULT false,
    quick_start boolean NOT NULL DEFAULT false,
    status text NOT NULL DEFAULT 'unknown',
    ad_logon_name text
);
CREATE INDEX IF NOT EXISTS users_username_idx ON users (username);
CREATE INDEX IF NOT EXISTS users_applied_policy_id_idx ON users (applied_policy_id);

CREATE TABLE IF NOT EXISTS groups (
    id uuid PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    name text,
    type text
);

CREATE TABLE IF NOT EXISTS groups_users (
    group_id uuid NOT NULL REFERENCES groups (id) ON DELETE CASCADE,
    user_id uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (group_id, user_id)
);
CREATE INDEX IF NOT EXISTS groups_users_user_id_idx ON groups_users (user_id);

CREATE TABLE IF NOT EXISTS groups_drives_roles (
    group_id uuid NOT NULL REFERENCES groups (id) ON DELETE CASCADE,
    drive_id uuid NOT NULL,
    drive_type text NOT NULL DEFAULT 'shared',
    role_id uuid NOT NULL REFERENCES roles (id),
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (group_id, drive_id)
);
CREATE INDEX IF NOT EXISTS groups_drives_roles_drive_id_idx ON groups_drives_roles (drive_id);

CREATE TABLE IF NOT EXISTS policies_users (
    policy_id uuid NOT NULL REFERENCES policies (id) ON DELETE CASCADE,
    user_id uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (policy_id, user_id)
);

CREATE TABLE IF NOT EXISTS policies_groups (
    policy_id uuid NOT NULL REFERENCES policies (id) ON DELETE CASCADE,
    group_id uuid NOT NULL REFERENCES groups (id) ON DELETE CASCADE,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (policy_id, group_id)
);

CREATE TABLE IF NOT EXISTS users_services (
    user_id uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    service_id uuid NOT NULL,
    enable boolean NOT NULL DEFAULT false,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (user_id, service_id)
);

INSERT INTO permissions (id, name) VALUES
    ('41853ab5-2e71-440e-9cf7-97d6614ceae8', 'edit_quota'),
    ('f9b76e9b-8841-4979-b572-6e9c0df894e0', 'delete_drive'),
    ('fa6452a0-a32b-4518-a94d-d9414b127f11', 'edit_properties'),
    ('72b1120b-0354-45b7-ae6e-2ff90c4a8ab1', 'edit_admins'),
    ('98139261-041b-4d77-a9f0-08b9aeb9ebee', 'edit_members'),
    ('6c2102e9-3528-401b-99be-252e2fc82933', 'edit_security'),
    ('eda2f3ad-90d4-458f-9004-26c311279fcf', 'view'),
    ('e6ddf4fa-4ef4-47a7-a951-e0138a5019e4', 'edit'),
    ('f51cd412-484e-4bef-a591-76ca865dd404', 'delete'),
    ('1d58ff64-bc7f-4e57-8310-49a6305dd15f', 'upload'),
    ('73c275a2-499f-498b-992c-c7c12d0b7b4b', 'download'),
    ('a1b2c3d4-e5f6-4789-a012-bcdef0123456', 'edit_group_permissions')
ON CONFLICT DO NOTHING;

INSERT INTO roles (id, name) VALUES
    ('a66506d2-a4d0-4f8d-8df8-78f7f1109d9f', 'console_owner'),
    ('f22a210c-01ed-490f-abc8-86d26c0295a7', 'admin'),
    ('c4657e88-ff2d-44f5-8c44-2d838bae7e49', 'owner'),
    ('9ffe20a8-70d1-4717-830a-5935c5737f3a', 'editor'),
    ('6b6a37e5-d7f6-4316-98d1-93dab88a9472', 'viewer')
ON CONFLICT DO NOTHING;

-- The console owner, admins and owners hold every drive permission; editors
-- work with files; viewers read and download.
INSERT INTO roles_permissions (role_id, permission_id)
SELECT r.id, p.id FROM roles r CROSS JOIN permissions p
WHERE r.name IN ('console_owner', 'admin', 'owner')
ON CONFLICT DO NOTHING;

INSERT INTO roles_permissions (role_id, permission_id)
SELECT '9ffe20a8-70d1-4717-830a-5935c5737f3a', id FROM permissions
WHERE name IN ('view', 'edit', 'delete', 'upload', 'download')
ON CONFLICT DO NOTHING;

INSERT INTO roles_permissions (role_id, permission_id)
SELECT '6b6a37e5-d7f6-4316-98d1-93dab88a9472', id FROM permissions
WHERE name IN ('view', 'download')
ON CONFLICT DO NOTHING;

INSERT INTO groups (id, name, type) VALUES
    ('26e6e0b2-53fc-4b59-a5a3-01f644778383', 'managers', 'custom')
ON CONFLICT DO NOTHING;
