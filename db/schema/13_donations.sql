-- Donations and receipts. The table names are the stored ones, spelling included.

-- One applier at a time up to the last statement on a table that an upgrade step below changes
-- (see 02_accounts.sql).
DO GET_LOCK(CONCAT('schema-', MD5(DATABASE())), 86400);

CREATE TABLE IF NOT EXISTS donars (
  id BIGINT NOT NULL AUTO_INCREMENT,
  name VARCHAR(255) NOT NULL DEFAULT '',
  foodbankID BIGINT NOT NULL,
  email VARCHAR(320) NULL,
  contact_name VARCHAR(255) NULL,
  phone VARCHAR(64) NULL,
  donor_type VARCHAR(16) NOT NULL DEFAULT 'INDIVIDUAL',
  address_line1 VARCHAR(255) NULL,
  address_line2 VARCHAR(255) NULL,
  city VARCHAR(128) NULL,
  region VARCHAR(128) NULL,
  postal_code VARCHAR(32) NULL,
  country VARCHAR(2) NULL,
  receipts_enabled TINYINT(1) NOT NULL DEFAULT 0,
  receipt_cadence VARCHAR(16) NOT NULL DEFAULT 'DAILY',
  weight_unit VARCHAR(8) NULL,
  unsubscribed_at BIGINT NOT NULL DEFAULT 0,
  unsubscribe_token CHAR(36) NULL,
  deletedAt BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_donars_foodbank (foodbankID, name),
  KEY idx_donars_unsubscribe_token (unsubscribe_token)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS donations (
  id BIGINT NOT NULL AUTO_INCREMENT,
  unixTime BIGINT NOT NULL,
  donarID BIGINT NOT NULL DEFAULT 0,
  foodbankID BIGINT NOT NULL,
  donationType BIGINT NOT NULL DEFAULT 0,
  notes TEXT NOT NULL,
  weightKG DOUBLE NULL,
  dollarValue DOUBLE NULL,
  send_receipt TINYINT(1) NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_donations_foodbank (foodbankID, unixTime),
  KEY idx_donations_donar (donarID, foodbankID, unixTime),
  KEY idx_donations_type (donationType),
  -- A type's donation count, read from the index alone.
  KEY idx_donations_foodbank_type (foodbankID, donationType),
  -- The list's default order (newest first, then id ascending), so that a page is read, not sorted.
  KEY idx_donations_foodbank_newest (foodbankID, unixTime DESC, id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Upgrades of a database made before these indexes (see 02_accounts.sql for the form).
SET @ddl = (SELECT IF(COUNT(*) = 0,
  'ALTER TABLE donations ADD INDEX idx_donations_foodbank_type (foodbankID, donationType)',
  'DO 0') FROM information_schema.statistics
  WHERE table_schema = DATABASE() AND table_name = 'donations' AND index_name = 'idx_donations_foodbank_type');
PREPARE ddl FROM @ddl; EXECUTE ddl; DEALLOCATE PREPARE ddl;
SET @ddl = (SELECT IF(COUNT(*) = 0,
  'ALTER TABLE donations ADD INDEX idx_donations_foodbank_newest (foodbankID, unixTime DESC, id)',
  'DO 0') FROM information_schema.statistics
  WHERE table_schema = DATABASE() AND table_name = 'donations' AND index_name = 'idx_donations_foodbank_newest');
PREPARE ddl FROM @ddl; EXECUTE ddl; DEALLOCATE PREPARE ddl;
DO RELEASE_LOCK(CONCAT('schema-', MD5(DATABASE())));

-- The item lines of a donation, in the order they were recorded (by id).
CREATE TABLE IF NOT EXISTS donation_items (
  id BIGINT NOT NULL AUTO_INCREMENT,
  donation_id BIGINT NOT NULL,
  item_id BIGINT NOT NULL,
  count BIGINT NOT NULL,
  PRIMARY KEY (id),
  KEY idx_donation_items_donation (donation_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Donation types.
CREATE TABLE IF NOT EXISTS donationCatagory (
  id BIGINT NOT NULL AUTO_INCREMENT,
  name VARCHAR(255) NOT NULL DEFAULT '',
  foodbankID BIGINT NOT NULL,
  deletedAt BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_donationcatagory_foodbank (foodbankID, name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The receipt ledger: one row per food bank, donor, cadence and period, inserted before the e-mail
-- goes out (the row is the claim), then its outcome and attempts.
CREATE TABLE IF NOT EXISTS donation_receipts (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbankID BIGINT NOT NULL,
  donarID BIGINT NOT NULL,
  cadence VARCHAR(16) NOT NULL,
  period_start BIGINT NOT NULL,
  period_end BIGINT NOT NULL,
  period_key VARCHAR(64) NOT NULL,
  donation_count BIGINT NOT NULL DEFAULT 0,
  total_weight_kg DOUBLE NOT NULL DEFAULT 0,
  total_dollar_value DOUBLE NOT NULL DEFAULT 0,
  status VARCHAR(16) NOT NULL,
  failure_reason VARCHAR(512) NULL,
  email_sent_to VARCHAR(320) NULL,
  sent_by_volunteer_id BIGINT NULL,
  attempts INT NOT NULL DEFAULT 0,
  created_at BIGINT NOT NULL,
  updated_at BIGINT NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uq_donation_receipts_period (foodbankID, donarID, cadence, period_key),
  KEY idx_donation_receipts_retry (foodbankID, status, updated_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
