-- Families, members and points.

CREATE TABLE IF NOT EXISTS family (
  id BIGINT NOT NULL AUTO_INCREMENT,
  LastName VARCHAR(255) NOT NULL DEFAULT '',
  fbID BIGINT NOT NULL,
  deleted_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_family_fb (fbID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS members (
  id BIGINT NOT NULL AUTO_INCREMENT,
  FirstName VARCHAR(255) NOT NULL DEFAULT '',
  last_name_override VARCHAR(255) NULL,
  FamilyID BIGINT NOT NULL,
  deleted_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_members_family (FamilyID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Checked-out orders.
CREATE TABLE IF NOT EXISTS pointHistory (
  id BIGINT NOT NULL AUTO_INCREMENT,
  time BIGINT NOT NULL,
  familyID BIGINT NOT NULL,
  PRIMARY KEY (id),
  KEY idx_pointhistory_family (familyID, time)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
