-- The legacy remote backup account's sealed password: the row exists from
-- the start, empty, so that the first start-up creates the password under
-- the row's lock.
INSERT INTO drive_secrets (id, message) VALUES ('b4b5fee1-5e53-446c-94e1-b96388eaf00e', NULL)
ON CONFLICT (id) DO NOTHING;
