-- The application-wide settings row. The program reads it and updates it in
-- place, never inserts it, so a database without it would keep every switch
-- at its default whatever was chosen; the row gets its application id here.
INSERT INTO settings (application_id)
SELECT gen_random_uuid()
WHERE NOT EXISTS (SELECT 1 FROM settings);
