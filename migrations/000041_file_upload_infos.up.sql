-- Resumable uploads in progress: the upload record as JSON and the time the
-- row was first stored, by which stale uploads are found.
CREATE TABLE IF NOT EXISTS file_upload_infos (
    id uuid PRIMARY KEY,
    info jsonb NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS idx_file_upload_infos_created_at ON file_upload_infos (created_at);
