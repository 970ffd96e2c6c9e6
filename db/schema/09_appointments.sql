-- Appointment scheduling: types, weekly windows, date overrides, settings, appointments and their
-- reminders. Date-times are UTC; local dates are the food bank's calendar dates.

CREATE TABLE IF NOT EXISTS appointment_types (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbankID BIGINT NOT NULL,
  name VARCHAR(255) NOT NULL,
  description TEXT NULL,
  colour VARCHAR(7) NULL,
  code_prefix VARCHAR(2) NOT NULL,
  kind VARCHAR(32) NOT NULL DEFAULT 'generic',
  uses_cart TINYINT(1) NOT NULL DEFAULT 1,
  visible_to_clients TINYINT(1) NOT NULL DEFAULT 1,
  duration_minutes INT NOT NULL,
  max_overlap INT NOT NULL DEFAULT 1,
  scheduling_mode VARCHAR(16) NOT NULL DEFAULT 'block',
  block_interval_minutes INT NULL,
  min_notice_minutes INT NOT NULL DEFAULT 0,
  same_day_cutoff_time TIME NULL,
  max_advance_days INT NOT NULL DEFAULT 30,
  max_open_per_family INT NOT NULL DEFAULT 1,
  is_active TINYINT(1) NOT NULL DEFAULT 1,
  created_at DATETIME NOT NULL,
  updated_at DATETIME NOT NULL,
  deleted_at DATETIME NULL,
  PRIMARY KEY (id),
  -- A prefix is given once per food bank; a racing creation meets this key and tries again.
  UNIQUE KEY uq_appointment_types_prefix (foodbankID, code_prefix),
  KEY idx_appointment_types_fb (foodbankID, deleted_at, is_active)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS appointment_hours (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbankID BIGINT NOT NULL,
  appointment_type_id BIGINT NULL,
  day_of_week TINYINT NOT NULL,
  start_time TIME NOT NULL,
  end_time TIME NOT NULL,
  PRIMARY KEY (id),
  KEY idx_appointment_hours_scope (foodbankID, appointment_type_id, day_of_week, start_time)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS appointment_holidays (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbankID BIGINT NOT NULL,
  appointment_type_id BIGINT NULL,
  override_date DATE NOT NULL,
  is_closed TINYINT(1) NOT NULL DEFAULT 0,
  custom_start_time TIME NULL,
  custom_end_time TIME NULL,
  note VARCHAR(255) NULL,
  -- 0 for a whole-food-bank override, so that one override per date and scope is a unique key.
  scope_type_id BIGINT GENERATED ALWAYS AS (COALESCE(appointment_type_id, 0)) STORED,
  PRIMARY KEY (id),
  UNIQUE KEY uq_appointment_holidays_scope (foodbankID, override_date, scope_type_id),
  KEY idx_appointment_holidays_type (foodbankID, appointment_type_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS foodbank_appointment_settings (
  foodbankID BIGINT NOT NULL,
  guest_retention_days INT NULL,
  pickup_appointment_mode VARCHAR(16) NOT NULL DEFAULT 'never',
  delivery_appointment_mode VARCHAR(16) NOT NULL DEFAULT 'never',
  ordering_gate_enabled TINYINT(1) NULL,
  ordering_gate_days INT NULL,
  packing_lead_days INT NULL,
  guest_booking_enabled TINYINT(1) NULL,
  created_at DATETIME NOT NULL,
  updated_at DATETIME NOT NULL,
  PRIMARY KEY (foodbankID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS appointments (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbankID BIGINT NOT NULL,
  appointment_type_id BIGINT NOT NULL,
  memberID BIGINT NULL,
  familyID BIGINT NULL,
  scheduled_at DATETIME NOT NULL,
  end_at DATETIME NOT NULL,
  local_date DATE NOT NULL,
  status VARCHAR(16) NOT NULL,
  booking_source VARCHAR(16) NOT NULL,
  day_code VARCHAR(16) NOT NULL,
  cart_uuid VARCHAR(64) NULL,
  created_by_volunteer_id BIGINT NULL,
  status_changed_by_volunteer_id BIGINT NULL,
  checked_in_at DATETIME NULL,
  serving_at DATETIME NULL,
  completed_at DATETIME NULL,
  no_show_at DATETIME NULL,
  cancelled_at DATETIME NULL,
  cancelled_by VARCHAR(16) NULL,
  cancel_reason VARCHAR(64) NULL,
  created_at DATETIME NOT NULL,
  updated_at DATETIME NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uq_appointments_day_code (foodbankID, local_date, day_code),
  KEY idx_appointments_type_day (foodbankID, appointment_type_id, local_date, status),
  KEY idx_appointments_family (foodbankID, appointment_type_id, familyID, status),
  KEY idx_appointments_scheduled (foodbankID, status, scheduled_at),
  KEY idx_appointments_member (memberID),
  KEY idx_appointments_familyid (familyID),
  KEY idx_appointments_cart (cart_uuid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS appointment_reminder_rules (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbankID BIGINT NOT NULL,
  offset_hours INT NOT NULL,
  email_enabled TINYINT(1) NOT NULL DEFAULT 1,
  sms_enabled TINYINT(1) NOT NULL DEFAULT 0,
  is_active TINYINT(1) NOT NULL DEFAULT 1,
  created_at DATETIME NOT NULL,
  updated_at DATETIME NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uq_reminder_rules_offset (foodbankID, offset_hours)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One claim row per reminder sent; the unique key makes each reminder go out once.
CREATE TABLE IF NOT EXISTS appointment_reminders (
  id BIGINT NOT NULL AUTO_INCREMENT,
  appointment_id BIGINT NOT NULL,
  reminder_rule_id BIGINT NULL,
  offset_hours INT NOT NULL,
  channel VARCHAR(16) NOT NULL,
  scheduled_for DATETIME NOT NULL,
  sent_at DATETIME NOT NULL,
  magic_link_expires_at DATETIME NULL,
  superseded_at DATETIME NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uq_appointment_reminders_claim (appointment_id, offset_hours, channel, scheduled_for),
  KEY idx_appointment_reminders_rule (reminder_rule_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
