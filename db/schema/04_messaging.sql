-- E-mail, alerts and web push.

CREATE TABLE IF NOT EXISTS notification_categories (
  id BIGINT NOT NULL,
  name VARCHAR(64) NOT NULL,
  label VARCHAR(255) NOT NULL DEFAULT '',
  description TEXT NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uq_notification_categories_name (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS alert_types (
  id BIGINT NOT NULL,
  name VARCHAR(64) NOT NULL,
  description TEXT NOT NULL,
  category_id BIGINT NOT NULL,
  ses_template_name VARCHAR(255) NULL,
  enabled INT NOT NULL DEFAULT 1,
  push_ttl_seconds INT NOT NULL DEFAULT 86400,
  PRIMARY KEY (id),
  UNIQUE KEY uq_alert_types_name (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS alert_events (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbank_id BIGINT NOT NULL,
  alert_type_id BIGINT NOT NULL,
  reference_type VARCHAR(32) NULL,
  reference_id BIGINT NULL,
  triggered_at DATETIME NOT NULL,
  context_json LONGTEXT NOT NULL,
  PRIMARY KEY (id),
  -- The repeat rule looks events up by these.
  KEY idx_alert_events_ref (foodbank_id, alert_type_id, reference_type, reference_id, triggered_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS alert_event_deliveries (
  id BIGINT NOT NULL AUTO_INCREMENT,
  alert_event_id BIGINT NOT NULL,
  volunteer_id BIGINT NOT NULL,
  delivery_method VARCHAR(16) NOT NULL,
  status VARCHAR(16) NOT NULL DEFAULT 'PENDING',
  sent_at DATETIME NULL,
  error_message TEXT NULL,
  context_json LONGTEXT NULL,
  -- Set when a worker claims the row (status SENDING) so that no other worker sends it too; a
  -- claim older than 15 minutes belongs to a worker that died and may be taken over.
  claimed_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_alert_deliveries_event (alert_event_id, delivery_method, status),
  KEY idx_alert_deliveries_pending (delivery_method, status)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS alert_subscriptions (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbank_id BIGINT NOT NULL,
  alert_type_id BIGINT NOT NULL,
  target_type VARCHAR(16) NOT NULL,
  target_id INT NULL,
  delivery_method VARCHAR(16) NOT NULL,
  active INT NOT NULL DEFAULT 1,
  created_at DATETIME NOT NULL,
  created_by BIGINT NOT NULL,
  PRIMARY KEY (id),
  KEY idx_alert_subscriptions_fb_type (foodbank_id, alert_type_id, active)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS volunteer_notification_preferences (
  volunteer_id BIGINT NOT NULL,
  foodbank_id BIGINT NOT NULL,
  category_id BIGINT NOT NULL,
  enabled INT NOT NULL DEFAULT 1,
  updated_at DATETIME NOT NULL,
  PRIMARY KEY (volunteer_id, foodbank_id, category_id),
  KEY idx_vnp_fb_category (foodbank_id, category_id, enabled)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS push_subscriptions (
  id BIGINT NOT NULL AUTO_INCREMENT,
  volunteer_id BIGINT NOT NULL,
  endpoint VARCHAR(1024) NOT NULL,
  p256dh VARCHAR(255) NOT NULL,
  auth VARCHAR(255) NOT NULL,
  created_at DATETIME NOT NULL,
  PRIMARY KEY (id),
  KEY idx_push_subscriptions_volunteer (volunteer_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The categories and alert types the system raises; provided with the database.
INSERT IGNORE INTO notification_categories (id, name, label, description) VALUES
  (1, 'inventory', 'Inventory', 'Stock levels and expiring items'),
  (2, 'shifts', 'Volunteer shifts', 'Shift sign-ups, cancellations and unfilled shifts'),
  (3, 'partners', 'Partner pickups', 'Pickup reminders of community partners');

INSERT IGNORE INTO alert_types (id, name, description, category_id, ses_template_name, enabled, push_ttl_seconds) VALUES
  (1, 'LOW_STOCK', 'Items below their stock thresholds (daily digest)', 1, 'AlertLowStock', 1, 86400),
  (2, 'PICKUP_REMINDER', 'A partner pickup is due', 3, 'AlertPickupReminder', 1, 43200),
  (3, 'SHIFT_SIGNUP_ADMIN', 'A volunteer signed up for a shift', 2, 'AlertShiftSignupAdmin', 1, 43200),
  (4, 'SHIFT_CANCEL', 'A volunteer left a shift', 2, 'AlertShiftCancel', 1, 43200),
  (5, 'UNFILLED_SHIFT_DIGEST', 'Shifts starting soon that still need volunteers', 2, 'AlertUnfilledShiftDigest', 1, 7200),
  (6, 'UNFILLED_SHIFT', 'An unfilled shift was announced', 2, 'AlertUnfilledShiftDigest', 1, 7200),
  (7, 'ITEM_EXPIRING_SOON', 'Stock of an item expires soon', 1, 'AlertItemExpiringSoon', 1, 86400),
  (8, 'SHIFT_CHANGES_DIGEST', 'Digest of shift changes sent to a volunteer', 2, 'ShiftChangesDigest', 1, 43200),
  (9, 'SHIFT_REINSTATED', 'A shift was reinstated', 2, 'ShiftReinstated', 1, 43200),
  (10, 'ANON_VOLUNTEER_SHIFT_ASSIGNED', 'An anonymous volunteer was assigned a shift', 2, 'AnonVolunteerShiftAssigned', 1, 43200),
  (11, 'ANON_VOLUNTEER_SHIFT_REMINDER', 'Shift reminder to an anonymous volunteer', 2, 'AnonVolunteerShiftReminder', 1, 43200),
  (12, 'ANON_VOLUNTEER_SHIFT_CANCELLED', 'Shift cancellation for an anonymous volunteer', 2, 'AnonVolunteerShiftCancelled', 1, 43200);
