-- One status row per drive: the writes upsert on the drive key. Of
-- duplicate rows the newest is kept.
DELETE FROM personal_drive_encryptions a
 USING personal_drive_encryptions b
 WHERE a.policy_id = b.policy_id
   AND (a.updated_at, a.id) < (b.updated_at, b.id);
DELETE FROM shared_drive_encryptions a
 USING shared_drive_encryptions b
 WHERE a.shared_drive_id = b.shared_drive_id
   AND (a.updated_at, a.id) < (b.updated_at, b.id);
DROP INDEX IF EXISTS personal_drive_encryptions_policy_id_idx;
DROP INDEX IF EXISTS shared_drive_encryptions_shared_drive_id_idx;
CREATE UNIQUE INDEX IF NOT EXISTS personal_drive_encryptions_policy_id_key ON personal_drive_encryptions (policy_id);
CREATE UNIQUE INDEX IF NOT EXISTS shared_drive_encryptions_shared_drive_id_key ON shared_drive_encryptions (shared_drive_id);
