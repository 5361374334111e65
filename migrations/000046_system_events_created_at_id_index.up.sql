-- The event log reads system_events newest first in (created_at, id) order
-- and continues below the last row of a page by that pair, so the pair is
-- indexed: a page is then one backward index range with no sort. The index
-- on created_at alone stays.
CREATE INDEX IF NOT EXISTS idx_system_events_created_at_id ON system_events (created_at, id);
