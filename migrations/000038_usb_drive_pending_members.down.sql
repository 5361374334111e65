DROP TABLE IF EXISTS usb_drive_pending_members;
