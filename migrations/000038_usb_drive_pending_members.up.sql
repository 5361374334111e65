-- Members of a USB drive that was formatted, kept under the id the
-- partition comes back as until the synchronisation writes that drive's row
-- and the members move to shared_drives_users_roles.
CREATE TABLE IF NOT EXISTS usb_drive_pending_members (
    shared_drive_id uuid NOT NULL,
    user_id uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    role_id uuid NOT NULL REFERENCES roles (id),
    created_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (shared_drive_id, user_id)
);
