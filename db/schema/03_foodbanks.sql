-- Food banks and the memberships of volunteers in them.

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
  active INT NOT NULL DEFAULT 1,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS volunteer_foodbanks (
  volunteerID BIGINT NOT NULL,
  foodbankID BIGINT NOT NULL,
  aproved INT NOT NULL DEFAULT 0,
  pending INT NOT NULL DEFAULT 1,
  isAdmin INT NOT NULL DEFAULT 0,
  permissionGroup BIGINT NULL,
  KEY idx_volunteer_foodbanks_member (volunteerID, foodbankID),
  KEY idx_volunteer_foodbanks_group (foodbankID, permissionGroup)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
