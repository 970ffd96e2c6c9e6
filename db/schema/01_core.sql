-- Server core: instance records, feature flags, software downloads, countries and provinces.

CREATE TABLE IF NOT EXISTS ServerDetails (
  id BIGINT NOT NULL AUTO_INCREMENT,
  name VARCHAR(255) NOT NULL DEFAULT '',
  token VARCHAR(64) NOT NULL DEFAULT '',
  instanceID VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (id),
  KEY idx_serverdetails_instance (instanceID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS serverInterfaces (
  id BIGINT NOT NULL AUTO_INCREMENT,
  serverID BIGINT NOT NULL,
  ipAddress VARCHAR(64) NOT NULL,
  port INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_serverinterfaces_server (serverID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Filled by operators, read only by the program. Names compare exactly; a name may repeat for a
-- food bank (the first row read wins), so there is no unique key on it.
CREATE TABLE IF NOT EXISTS featureFlags (
  foodbankID BIGINT NOT NULL,
  name VARCHAR(128) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  value INT NOT NULL DEFAULT 0,
  KEY idx_featureflags_foodbank (foodbankID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS application_downloads (
  id INT NOT NULL AUTO_INCREMENT,
  Software VARCHAR(64) NOT NULL,
  OS VARCHAR(32) NOT NULL,
  Arch VARCHAR(32) NOT NULL DEFAULT '',
  VersionNumber INT NOT NULL,
  FileLocation VARCHAR(1024) NOT NULL,
  PRIMARY KEY (id),
  KEY idx_downloads_lookup (Software, OS, Arch, VersionNumber)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS countries (
  id INT NOT NULL AUTO_INCREMENT,
  name VARCHAR(128) NOT NULL,
  customersAllowed INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS province (
  id INT NOT NULL AUTO_INCREMENT,
  name VARCHAR(128) NOT NULL,
  country_id INT NOT NULL,
  PRIMARY KEY (id),
  KEY idx_province_country (country_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
