-- The delta token of the tenant user lists: every insert of a user row, and
-- every update that changes one of its columns, draws a new value.
CREATE SEQUENCE IF NOT EXISTS m365_users_change_version_seq;

CREATE OR REPLACE FUNCTION m365_users_set_change_version() RETURNS trigger AS $$
BEGIN
    IF TG_OP = 'INSERT' THEN
        NEW.change_version := nextval('m365_users_change_version_seq');
    ELSIF (to_jsonb(NEW) - 'change_version') IS DISTINCT FROM (to_jsonb(OLD) - 'change_version') THEN
        NEW.change_version := nextval('m365_users_change_version_seq');
    ELSE
        NEW.change_version := OLD.change_version;
    END IF;
    RETURN NEW;
END;
$$ LANGUAGE plpgsql;

DROP TRIGGER IF EXISTS trg_m365_users_change_version ON m365_users;
CREATE TRIGGER trg_m365_users_change_version
    BEFORE INSERT OR UPDATE ON m365_users
    FOR EACH ROW EXECUTE FUNCTION m365_users_set_change_version();
