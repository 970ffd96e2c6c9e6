-- Volunteers and shifts: shifts, sign-ups, weekly series, punches and anonymous volunteers.

-- One row per shift. Times are Unix seconds; deleted_at NULL is live. A live shift's slot (food
-- bank, role, start) is unique: live_slot is 1 for live rows and NULL for deleted ones, and NULLs
-- may repeat in a unique key, so soft-deleted rows never block a slot.
CREATE TABLE IF NOT EXISTS shifts (
  id BIGINT NOT NULL AUTO_INCREMENT,
  maxVolunteers INT NOT NULL DEFAULT 0,
  minVolunteers INT NOT NULL DEFAULT 0,
  startUnix BIGINT NOT NULL,
  endUnix BIGINT NOT NULL,
  foodbankID BIGINT NOT NULL,
  role VARCHAR(255) NOT NULL DEFAULT '',
  repeat_id BIGINT NULL,
  deleted_at BIGINT NULL,
  deleted_by INT NULL,
  delete_scope VARCHAR(16) NULL,
  moved_to_shift_id INT NULL,
  live_slot TINYINT AS (IF(deleted_at IS NULL, 1, NULL)) STORED,
  PRIMARY KEY (id),
  UNIQUE KEY uq_shifts_live_slot (foodbankID, role, startUnix, live_slot),
  KEY idx_shifts_fb_time (foodbankID, startUnix, endUnix),
  KEY idx_shifts_fb_end (foodbankID, endUnix),
  KEY idx_shifts_repeat (repeat_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One row per sign-up: a profile volunteer or an anonymous volunteer, never both. cancelToken holds
-- the SHA-256 (hex) of the one-click cancel token, never the token itself.
CREATE TABLE IF NOT EXISTS volunteer_shifts (
  id BIGINT NOT NULL AUTO_INCREMENT,
  idvolunteer BIGINT NULL,
  idAnonymousVolunteer BIGINT NULL,
  idshift BIGINT NOT NULL,
  minutes_volunteered DOUBLE NULL,
  cancelToken CHAR(64) NULL,
  moved_from_shift_id BIGINT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uq_volunteer_shifts_volunteer (idvolunteer, idshift),
  UNIQUE KEY uq_volunteer_shifts_anonymous (idAnonymousVolunteer, idshift),
  KEY idx_volunteer_shifts_shift (idshift),
  KEY idx_volunteer_shifts_token (cancelToken),
  CONSTRAINT chk_volunteer_shifts_one_person CHECK ((idvolunteer IS NULL) <> (idAnonymousVolunteer IS NULL))
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A weekly repeat series: the template shift, the weekday mask, an optional last start and a
-- deletion time (Unix seconds).
CREATE TABLE IF NOT EXISTS shift_repeat_table (
  id BIGINT NOT NULL AUTO_INCREMENT,
  template_shift_id BIGINT NOT NULL DEFAULT 0,
  repeatType INT NOT NULL DEFAULT 0,
  ends_unix BIGINT NULL,
  deleted_at BIGINT NULL,
  PRIMARY KEY (id),
  KEY idx_shift_repeat_template (template_shift_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One row per punch; an odd count on a shift means punched in.
CREATE TABLE IF NOT EXISTS punches (
  id BIGINT NOT NULL AUTO_INCREMENT,
  volunteerID BIGINT NOT NULL,
  shiftID BIGINT NOT NULL,
  unixTime BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_punches_shift (shiftID, volunteerID),
  KEY idx_punches_volunteer (volunteerID, unixTime)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Volunteers kept by staff without an account of their own, with their e-mail consent state.
CREATE TABLE IF NOT EXISTS anonymous_volunteers (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbank_id BIGINT NOT NULL,
  first_name VARCHAR(100) NOT NULL,
  last_name VARCHAR(100) NOT NULL,
  email VARCHAR(255) NULL,
  phone VARCHAR(32) NULL,
  notes TEXT NULL,
  email_consent_status INT NOT NULL DEFAULT 0,
  consent_token CHAR(64) NULL,
  consent_requested_at DATETIME NULL,
  consent_confirmed_at DATETIME NULL,
  unsubscribe_token CHAR(36) NULL,
  unsubscribed_at DATETIME NULL,
  is_active TINYINT(1) NOT NULL DEFAULT 1,
  linked_volunteer_id BIGINT NULL,
  created_by BIGINT NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (id),
  KEY idx_anonymous_volunteers_fb (foodbank_id, is_active, last_name, first_name),
  UNIQUE KEY uq_anonymous_volunteers_consent_token (consent_token),
  UNIQUE KEY uq_anonymous_volunteers_unsubscribe_token (unsubscribe_token)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
