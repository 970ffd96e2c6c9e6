-- Food banks, the memberships of volunteers in them, and the per-user settings of subsystem 3.

CREATE TABLE IF NOT EXISTS foodbank (
  id BIGINT NOT NULL AUTO_INCREMENT,
  Name VARCHAR(255) NOT NULL DEFAULT '',
  Address VARCHAR(255) NOT NULL DEFAULT '',
  City VARCHAR(255) NOT NULL DEFAULT '',
  PostalCode VARCHAR(32) NOT NULL DEFAULT '',
  Phone VARCHAR(64) NULL,
  email VARCHAR(320) NOT NULL DEFAULT '',
  lat DOUBLE NOT NULL DEFAULT 0,
  lng DOUBLE NOT NULL DEFAULT 0,
  active INT NULL DEFAULT 1,
  countryID BIGINT NOT NULL DEFAULT 0,
  provinceID BIGINT NOT NULL DEFAULT 0,
  timezone VARCHAR(64) NOT NULL DEFAULT '',
  resetMode INT NOT NULL DEFAULT 0,
  resetIntervalDays INT NOT NULL DEFAULT 30,
  kg_per_meal DOUBLE NOT NULL DEFAULT 0.544,
  use_tiered_points TINYINT(1) NOT NULL DEFAULT 0,
  ml_opt_in TINYINT(1) NOT NULL DEFAULT 0,
  require_member_dob TINYINT(1) NOT NULL DEFAULT 0,
  inventory_mode VARCHAR(32) NOT NULL DEFAULT 'SIMPLE',
  near_expired_window_days INT NOT NULL DEFAULT 7,
  pickup_deadline_days INT NOT NULL DEFAULT 3,
  cpp_auto_list_enabled TINYINT(1) NOT NULL DEFAULT 0,
  cpp_default_global_visibility TINYINT(1) NOT NULL DEFAULT 0,
  pickup_booking_required TINYINT(1) NOT NULL DEFAULT 0,
  receipt_send_hour INT NOT NULL DEFAULT 9,
  receipt_reply_to VARCHAR(320) NULL,
  receipt_footer_text TEXT NULL,
  receipt_signatory_name VARCHAR(255) NULL,
  receipt_signatory_title VARCHAR(255) NULL,
  receipt_default_weight_unit VARCHAR(8) NOT NULL DEFAULT 'KG',
  low_stock_digest_hour INT NOT NULL DEFAULT 8,
  receipt_charity_number VARCHAR(64) NULL,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Opening periods; times are hour * 100 + minute.
CREATE TABLE IF NOT EXISTS foodbankAvailibility (
  foodbankID BIGINT NOT NULL,
  dayOfWeek INT NOT NULL,
  openTime INT NOT NULL,
  closeTime INT NOT NULL,
  KEY idx_foodbankavailibility_fb (foodbankID, dayOfWeek, openTime)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS foodbankHomepage (
  foodbankID BIGINT NOT NULL,
  missionStatment TEXT NULL,
  imagePath VARCHAR(255) NULL,
  PRIMARY KEY (foodbankID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One row per volunteer and food bank: a repeated sign-up must not add a second membership. An
-- inserted sign-up waits (pending 1, aproved 0, isAdmin 0).
CREATE TABLE IF NOT EXISTS volunteer_foodbanks (
  volunteerID BIGINT NOT NULL,
  foodbankID BIGINT NOT NULL,
  aproved INT NOT NULL DEFAULT 0,
  pending INT NOT NULL DEFAULT 1,
  isAdmin INT NOT NULL DEFAULT 0,
  permissionGroup BIGINT NULL,
  UNIQUE KEY uq_volunteer_foodbanks_member (volunteerID, foodbankID),
  KEY idx_volunteer_foodbanks_fb (foodbankID, aproved),
  KEY idx_volunteer_foodbanks_group (foodbankID, permissionGroup)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS referral_codes (
  id BIGINT NOT NULL AUTO_INCREMENT,
  code VARCHAR(32) NOT NULL,
  type VARCHAR(32) NOT NULL,
  fbID BIGINT NOT NULL,
  max_uses INT NULL,
  use_count INT NOT NULL DEFAULT 0,
  active TINYINT(1) NOT NULL DEFAULT 1,
  created_by VARCHAR(64) NULL,
  created_at DATETIME NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uq_referral_codes_code (code),
  KEY idx_referral_codes_fb (fbID, type, active)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Written outside this system; read here for the totals of each code.
CREATE TABLE IF NOT EXISTS referral_redemptions (
  id BIGINT NOT NULL AUTO_INCREMENT,
  code_id BIGINT NOT NULL,
  status VARCHAR(32) NOT NULL,
  referrer_credit_cents BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_referral_redemptions_code (code_id, status)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Seeded outside this system.
CREATE TABLE IF NOT EXISTS prefrence_types (
  id BIGINT NOT NULL,
  name VARCHAR(255) NOT NULL,
  description TEXT NOT NULL,
  defaultValue BIGINT NOT NULL DEFAULT 0,
  scope VARCHAR(32) NOT NULL DEFAULT '',
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One row per type, volunteer and food bank; the generated keys let an absent id count as equal
-- to another absent id in the unique key.
CREATE TABLE IF NOT EXISTS prefrence_overrides (
  id BIGINT NOT NULL AUTO_INCREMENT,
  prefrenceType BIGINT NOT NULL,
  userID BIGINT NULL,
  foodbankID BIGINT NULL,
  override BIGINT NOT NULL,
  userKey BIGINT GENERATED ALWAYS AS (COALESCE(userID, 0)) STORED,
  foodbankKey BIGINT GENERATED ALWAYS AS (COALESCE(foodbankID, 0)) STORED,
  PRIMARY KEY (id),
  UNIQUE KEY uq_prefrence_overrides_kind (prefrenceType, userKey, foodbankKey),
  KEY idx_prefrence_overrides_user (userID),
  KEY idx_prefrence_overrides_fb (foodbankID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS tours (
  idtours BIGINT NOT NULL AUTO_INCREMENT,
  tour_key VARCHAR(64) NOT NULL,
  version INT NOT NULL,
  name VARCHAR(64) NOT NULL,
  PRIMARY KEY (idtours),
  UNIQUE KEY uq_tours_key (tour_key)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS volunteer_tour_results (
  idvolunteer BIGINT NOT NULL,
  idtours BIGINT NOT NULL,
  status VARCHAR(16) NOT NULL,
  tour_version INT NOT NULL,
  completed_at DATETIME NULL,
  PRIMARY KEY (idvolunteer, idtours)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS nav_pages (
  idnav_pages BIGINT NOT NULL AUTO_INCREMENT,
  nav_key VARCHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  label VARCHAR(80) NOT NULL,
  description VARCHAR(160) NULL,
  help_text TEXT NULL,
  tags VARCHAR(128) NOT NULL DEFAULT '',
  tag_expires_at DATETIME NULL,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  updated_by BIGINT NULL,
  PRIMARY KEY (idnav_pages),
  UNIQUE KEY uq_nav_pages_key (nav_key)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS volunteer_nav_pins (
  idvolunteer BIGINT NOT NULL,
  idnav_pages BIGINT NOT NULL,
  position INT NOT NULL,
  PRIMARY KEY (idvolunteer, position),
  UNIQUE KEY uq_volunteer_nav_pins_page (idvolunteer, idnav_pages)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
