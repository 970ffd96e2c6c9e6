-- Families, members and points.

-- One household. FamilySize is kept by the database from the three counts; the server only reads
-- it. deleted_at is Unix seconds, NULL while the household is live. The three normalised columns
-- belong to duplicate detection.
CREATE TABLE IF NOT EXISTS family (
  id BIGINT NOT NULL AUTO_INCREMENT,
  PointsAvailable DOUBLE NOT NULL DEFAULT 0,
  MonthlyPoints DOUBLE NOT NULL DEFAULT 0,
  Address VARCHAR(512) NOT NULL DEFAULT '',
  Children BIGINT NOT NULL DEFAULT 0,
  Infants BIGINT NOT NULL DEFAULT 0,
  Adults BIGINT NOT NULL DEFAULT 0,
  LastName VARCHAR(255) NOT NULL DEFAULT '',
  fbID BIGINT NOT NULL,
  FamilySize BIGINT GENERATED ALWAYS AS (Adults + Children + Infants) STORED,
  OtherInfo TEXT NOT NULL DEFAULT (''),
  lastPointRefresh BIGINT NOT NULL DEFAULT 0,
  lastResetPeriod BIGINT NULL,
  refreshDay BIGINT NOT NULL DEFAULT 1,
  onlineOrdersEnabled TINYINT(1) NOT NULL DEFAULT 0,
  nextResetDate BIGINT NULL,
  external_id VARCHAR(255) NULL,
  fulfillment_mode VARCHAR(32) NOT NULL DEFAULT 'pickup_only',
  pickup_appointment_mode VARCHAR(32) NOT NULL DEFAULT 'inherit',
  delivery_appointment_mode VARCHAR(32) NOT NULL DEFAULT 'inherit',
  deleted_at BIGINT NULL,
  lastNameNormalized VARCHAR(255) NULL,
  lastNameSoundex VARCHAR(32) NULL,
  addressNormalized VARCHAR(512) NULL,
  PRIMARY KEY (id),
  KEY idx_family_fb (fbID, deleted_at),
  KEY idx_family_fb_external (fbID, external_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Household members; deleted_at is NULL while the member is live.
CREATE TABLE IF NOT EXISTS members (
  id BIGINT NOT NULL AUTO_INCREMENT,
  FirstName VARCHAR(255) NOT NULL DEFAULT '',
  last_name_override VARCHAR(255) NULL,
  FamilyID BIGINT NOT NULL,
  emailAlerts INT NOT NULL DEFAULT 0,
  email VARCHAR(255) NOT NULL DEFAULT '',
  -- Kept by the database; the appointment e-mail lookup matches on it.
  email_normalised VARCHAR(255) GENERATED ALWAYS AS (LOWER(TRIM(email))) STORED,
  external_id VARCHAR(255) NULL,
  date_of_birth DATE NULL,
  deleted_at DATETIME NULL,
  firstNameNormalized VARCHAR(255) NULL,
  PRIMARY KEY (id),
  KEY idx_members_family (FamilyID, deleted_at),
  KEY idx_members_external (external_id),
  KEY idx_members_email_normalised (email_normalised)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A member's account on the client ordering site; at most one per member.
CREATE TABLE IF NOT EXISTS clientDetail (
  id BIGINT NOT NULL AUTO_INCREMENT,
  memberID BIGINT NOT NULL,
  userName VARCHAR(255) NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uq_clientdetail_member (memberID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Checked-out orders.
CREATE TABLE IF NOT EXISTS pointHistory (
  id BIGINT NOT NULL AUTO_INCREMENT,
  time BIGINT NOT NULL,
  familyID BIGINT NOT NULL,
  PRIMARY KEY (id),
  KEY idx_pointhistory_family (familyID, time)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Limit rule sets: the columns the item catalogue checks a set's owner by, so far.
CREATE TABLE IF NOT EXISTS limit_rule_sets (
  id BIGINT NOT NULL AUTO_INCREMENT,
  fbID BIGINT NOT NULL,
  name VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (id),
  KEY idx_limit_rule_sets_fb (fbID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
