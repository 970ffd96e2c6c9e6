-- Families, members and points.

-- One applier at a time up to the last statement on a table that an upgrade step below changes
-- (see 02_accounts.sql).
DO GET_LOCK(CONCAT('schema-', MD5(DATABASE())), 86400);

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
  -- The last name as the import's lookup compares it (lower-cased by the database), kept so that
  -- the lookup reads an index instead of every household of the food bank.
  lastNameLower VARCHAR(255) GENERATED ALWAYS AS (LOWER(LastName)) STORED,
  PRIMARY KEY (id),
  KEY idx_family_fb (fbID, deleted_at),
  KEY idx_family_fb_external (fbID, external_id),
  KEY idx_family_fb_lastname_lower (fbID, lastNameLower, deleted_at),
  -- Duplicate matching: one branch of the candidate pre-filter per key, and the rows still to fill.
  -- The branches skip deleted households in the index; the Soundex branch also skips the last name
  -- the subject has (the last-name branch covers those) before it reads a row.
  KEY idx_family_fb_lastname_norm (fbID, lastNameNormalized, deleted_at),
  KEY idx_family_fb_soundex (fbID, lastNameSoundex, deleted_at, lastNameNormalized),
  KEY idx_family_fb_address_norm (fbID, addressNormalized(191)),
  KEY idx_family_keys_pending (lastNameNormalized(8), deleted_at)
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
  KEY idx_members_email_normalised (email_normalised),
  -- Duplicate matching by first name (and the members still to fill: NULL first).
  KEY idx_members_first_norm (firstNameNormalized, deleted_at, FamilyID),
  KEY idx_members_external_family (external_id, FamilyID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A member's account on the client ordering site; at most one per member.
CREATE TABLE IF NOT EXISTS clientDetail (
  id BIGINT NOT NULL AUTO_INCREMENT,
  memberID BIGINT NOT NULL,
  userName VARCHAR(255) NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uq_clientdetail_member (memberID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Orders (a checkout has a member) and point resets (no member), one row per household and second.
-- msDate and month are derived from time in UTC; nothing writes them. foodbankID is the household's
-- food bank, written with the row and whenever the row moves to another household, so that a food
-- bank's rows of a time window are read by (foodbankID, time) without walking its households; NULL
-- only on rows written before the column existed, until the back-fill at start reaches them, and on
-- rows whose household is gone.
CREATE TABLE IF NOT EXISTS pointHistory (
  id BIGINT NOT NULL AUTO_INCREMENT,
  familyID BIGINT NOT NULL,
  foodbankID BIGINT NULL,
  time BIGINT NOT NULL,
  pointsSpent DOUBLE NOT NULL DEFAULT 0,
  pointsBefore DOUBLE NOT NULL DEFAULT 0,
  pointsAfter DOUBLE NOT NULL DEFAULT 0,
  bagsOfFood BIGINT NOT NULL DEFAULT 0,
  memberID BIGINT NULL,
  volunteerID BIGINT NULL,
  orderType INT NOT NULL DEFAULT 0,
  weightOverrideKG DOUBLE NULL,
  cartCreatedTime BIGINT NULL,
  firstItemAddedTime BIGINT NULL,
  cartUUID VARCHAR(64) NULL,
  appointmentID BIGINT NULL,
  fulfillment VARCHAR(16) NULL,
  msDate DATETIME GENERATED ALWAYS AS (DATE_ADD('1970-01-01 00:00:00', INTERVAL time SECOND)) STORED,
  month INT GENERATED ALWAYS AS (MONTH(DATE_ADD('1970-01-01 00:00:00', INTERVAL time SECOND))) STORED,
  PRIMARY KEY (id),
  UNIQUE KEY uq_pointhistory_family_time (familyID, time),
  KEY idx_pointhistory_member (memberID),
  KEY idx_pointhistory_cart (cartUUID),
  KEY idx_pointhistory_appointment (appointmentID),
  KEY idx_pointhistory_fb_time (foodbankID, time)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Databases made before the food bank column get it here (see 02_accounts.sql for the form).
SET @ddl = (SELECT IF(COUNT(*) = 0,
  'ALTER TABLE pointHistory ADD COLUMN foodbankID BIGINT NULL AFTER familyID',
  'DO 0') FROM information_schema.columns
  WHERE table_schema = DATABASE() AND table_name = 'pointHistory' AND column_name = 'foodbankID');
PREPARE ddl FROM @ddl; EXECUTE ddl; DEALLOCATE PREPARE ddl;
SET @ddl = (SELECT IF(COUNT(*) = 0,
  'ALTER TABLE pointHistory ADD INDEX idx_pointhistory_fb_time (foodbankID, time)',
  'DO 0') FROM information_schema.statistics
  WHERE table_schema = DATABASE() AND table_name = 'pointHistory' AND index_name = 'idx_pointhistory_fb_time');
PREPARE ddl FROM @ddl; EXECUTE ddl; DEALLOCATE PREPARE ddl;

-- A row written without the food bank column (by an instance from before it, still serving while a
-- deploy replaces it) takes its household's, so that what it writes after the back-fill has run is
-- still read by food bank and time. A row that names its food bank keeps it and reads nothing.
CREATE TRIGGER IF NOT EXISTS trg_pointhistory_foodbank_insert BEFORE INSERT ON pointHistory
FOR EACH ROW
  SET NEW.foodbankID = COALESCE(NEW.foodbankID, (SELECT f.fbID FROM family f WHERE f.id = NEW.familyID));
DO RELEASE_LOCK(CONCAT('schema-', MD5(DATABASE())));

-- The lines of an order (what was charged and given).
CREATE TABLE IF NOT EXISTS transaction_history (
  id BIGINT NOT NULL AUTO_INCREMENT,
  itemID BIGINT NOT NULL,
  pointHistoryID BIGINT NOT NULL,
  qty BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_transactionhistory_order (pointHistoryID),
  KEY idx_transactionhistory_item (itemID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- What the member asked for, when a packing list changed the order.
CREATE TABLE IF NOT EXISTS orderRequestedItems (
  id BIGINT NOT NULL AUTO_INCREMENT,
  pointHistoryID BIGINT NOT NULL,
  itemID BIGINT NOT NULL,
  qty BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_orderrequesteditems_order (pointHistoryID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Takes of monthly-limited and grouped items.
CREATE TABLE IF NOT EXISTS specialItemHistory (
  id BIGINT NOT NULL AUTO_INCREMENT,
  idSpecialItem BIGINT NOT NULL,
  familyID BIGINT NOT NULL,
  unixTime BIGINT NOT NULL,
  qty BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_specialitemhistory_family (familyID, unixTime)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Named groups of households; a group with onlineOrders on lets its households order online.
CREATE TABLE IF NOT EXISTS family_groups (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbankID BIGINT NOT NULL,
  name VARCHAR(255) NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT (''),
  onlineOrders TINYINT(1) NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_familygroups_foodbank (foodbankID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS familyGroupJoin (
  familyID BIGINT NOT NULL,
  groupID BIGINT NOT NULL,
  PRIMARY KEY (familyID, groupID),
  KEY idx_familygroupjoin_group (groupID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Monthly point templates; month is 0 (January) to 11. Superseded sets stay with active 0.
CREATE TABLE IF NOT EXISTS monthlyPointDetails (
  id BIGINT NOT NULL AUTO_INCREMENT,
  fbID BIGINT NOT NULL,
  month TINYINT NOT NULL,
  base DOUBLE NOT NULL DEFAULT 0,
  adult DOUBLE NOT NULL DEFAULT 0,
  child DOUBLE NOT NULL DEFAULT 0,
  infant DOUBLE NOT NULL DEFAULT 0,
  adultsInBase BIGINT NOT NULL DEFAULT 0,
  active TINYINT(1) NOT NULL DEFAULT 1,
  PRIMARY KEY (id),
  KEY idx_monthlypointdetails_fb (fbID, month, active)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Point categories (age groups when min_age is set); deleted ones keep active 0.
CREATE TABLE IF NOT EXISTS point_categories (
  id BIGINT NOT NULL AUTO_INCREMENT,
  fb_id BIGINT NOT NULL,
  name VARCHAR(255) NOT NULL DEFAULT '',
  family_field VARCHAR(32) NULL,
  min_age INT NULL,
  sort_order INT NOT NULL DEFAULT 0,
  active TINYINT(1) NOT NULL DEFAULT 1,
  PRIMARY KEY (id),
  KEY idx_pointcategories_fb (fb_id, sort_order)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Tiers of a category for a calendar month 1-12.
CREATE TABLE IF NOT EXISTS tiered_point_rules (
  id BIGINT NOT NULL AUTO_INCREMENT,
  category_id BIGINT NOT NULL,
  month TINYINT NOT NULL,
  threshold INT NOT NULL,
  points_per_person DOUBLE NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_tieredpointrules_category (category_id, month, threshold)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Limit rule sets with their rules and tiers.
CREATE TABLE IF NOT EXISTS limit_rule_sets (
  id BIGINT NOT NULL AUTO_INCREMENT,
  fbID BIGINT NOT NULL,
  name VARCHAR(100) NOT NULL,
  description VARCHAR(255) NULL,
  min_clamp INT NULL,
  max_clamp INT NULL,
  archived TINYINT(1) NOT NULL DEFAULT 0,
  created_at DATETIME NULL,
  updated_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_limitrulesets_fb (fbID, name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS limit_rules (
  id BIGINT NOT NULL AUTO_INCREMENT,
  rule_set_id BIGINT NOT NULL,
  kind VARCHAR(16) NOT NULL,
  selector VARCHAR(16) NOT NULL,
  category_id BIGINT NULL,
  per_unit_amount INT NULL,
  per_unit_cap INT NULL,
  sort_order INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_limitrules_set (rule_set_id, sort_order)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS limit_rule_tiers (
  id BIGINT NOT NULL AUTO_INCREMENT,
  rule_id BIGINT NOT NULL,
  threshold INT NOT NULL,
  amount INT NOT NULL,
  PRIMARY KEY (id),
  KEY idx_limitruletiers_rule (rule_id, threshold)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Whether a start-up fill has reached its end, one row per fill. Reads that rely on a filled column
-- take their plain form only once its row says done. A new database (or one whose rows all carry
-- their food bank) needs no point history fill: no row of a live household is without it.
CREATE TABLE IF NOT EXISTS backfill_markers (
  name VARCHAR(64) NOT NULL,
  done TINYINT(1) NOT NULL DEFAULT 0,
  PRIMARY KEY (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

INSERT IGNORE INTO backfill_markers (name, done)
SELECT 'pointHistory.foodbankID', NOT EXISTS (SELECT 1 FROM pointHistory ph STRAIGHT_JOIN family f
                                              ON f.id = ph.familyID WHERE ph.foodbankID IS NULL);
