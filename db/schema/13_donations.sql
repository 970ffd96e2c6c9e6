-- Donations and receipts. The table names are the stored ones, spelling included.

CREATE TABLE IF NOT EXISTS donars (
  id BIGINT NOT NULL AUTO_INCREMENT,
  name VARCHAR(255) NOT NULL DEFAULT '',
  foodbankID BIGINT NOT NULL,
  deletedAt BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_donars_foodbank (foodbankID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS donations (
  id BIGINT NOT NULL AUTO_INCREMENT,
  unixTime BIGINT NOT NULL,
  donarID BIGINT NULL,
  foodbankID BIGINT NOT NULL,
  PRIMARY KEY (id),
  KEY idx_donations_foodbank (foodbankID, unixTime),
  KEY idx_donations_donar (donarID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Donation types.
CREATE TABLE IF NOT EXISTS donationCatagory (
  id BIGINT NOT NULL AUTO_INCREMENT,
  name VARCHAR(255) NOT NULL DEFAULT '',
  foodbankID BIGINT NOT NULL,
  deletedAt BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_donationcatagory_foodbank (foodbankID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
