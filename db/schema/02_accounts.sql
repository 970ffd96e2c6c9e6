-- Accounts, sessions, permissions and audit.

-- One applier at a time up to the last statement on a table that an upgrade step below changes
-- (see 02_accounts.sql).
DO GET_LOCK(CONCAT('schema-', MD5(DATABASE())), 86400);

CREATE TABLE IF NOT EXISTS volunteer (
  id BIGINT NOT NULL AUTO_INCREMENT,
  FirstName VARCHAR(255) NOT NULL DEFAULT '',
  LastName VARCHAR(255) NOT NULL DEFAULT '',
  username VARCHAR(255) NOT NULL,
  passwordHash VARCHAR(255) NOT NULL DEFAULT '',
  email VARCHAR(320) NOT NULL,
  isActive INT NOT NULL DEFAULT 0,
  emailAlertsEnabled INT NOT NULL DEFAULT 0,
  isQuorvaleEmployee INT NOT NULL DEFAULT 0,
  mfaTokenID INT NULL,
  sessionTokenID INT NULL,
  emailToken INT NULL,
  PRIMARY KEY (id),
  -- Logins and recovery look accounts up by these; a second account with either is refused.
  UNIQUE KEY uq_volunteer_username (username),
  UNIQUE KEY uq_volunteer_email (email),
  -- Every signed-in request finds its volunteer by the session token; links by the e-mail token.
  KEY idx_volunteer_session_token (sessionTokenID),
  KEY idx_volunteer_email_token (emailToken)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS tokens (
  id INT NOT NULL AUTO_INCREMENT,
  expire BIGINT NOT NULL DEFAULT 0,
  maxExpire BIGINT NULL,
  token VARCHAR(64) NULL,
  remoteIP VARCHAR(64) NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uq_tokens_token (token)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS permissionTypes (
  id BIGINT NOT NULL,
  name VARCHAR(255) NOT NULL,
  description TEXT NOT NULL,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS permissionGroups (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbankID BIGINT NOT NULL,
  -- Compared exactly, case included: "admin" is a group of its own beside "Admin", and the
  -- lookups of the Admin group by name find only that one.
  name VARCHAR(191) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  description TEXT NOT NULL,
  mfaSettings INT NOT NULL DEFAULT 0,
  mfaRememberDays INT NOT NULL DEFAULT 0,
  templateKey VARCHAR(191) NULL,
  templateVersion INT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uq_permissiongroups_name (foodbankID, name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS permissions (
  id BIGINT NOT NULL AUTO_INCREMENT,
  permissionType BIGINT NOT NULL,
  value INT NOT NULL,
  foodbankID BIGINT NOT NULL,
  groupID BIGINT NULL,
  userID BIGINT NULL,
  -- One row per kind (default, group, user) and type: concurrent set-up walks of several instances
  -- cannot store a second one.
  groupKey BIGINT GENERATED ALWAYS AS (COALESCE(groupID, 0)) STORED,
  userKey BIGINT GENERATED ALWAYS AS (COALESCE(userID, 0)) STORED,
  PRIMARY KEY (id),
  UNIQUE KEY uq_permissions_kind (foodbankID, permissionType, groupKey, userKey),
  KEY idx_permissions_group (foodbankID, groupID),
  KEY idx_permissions_user (foodbankID, userID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS auditLog (
  id BIGINT NOT NULL AUTO_INCREMENT,
  message TEXT NOT NULL,
  volunteerID BIGINT NULL,
  foodbankID BIGINT NULL,
  unixTime BIGINT NOT NULL,
  actionType VARCHAR(64) NOT NULL,
  ipAddress VARCHAR(64) NULL,
  entityRefs LONGTEXT NULL,
  PRIMARY KEY (id),
  KEY idx_auditlog_foodbank_time (foodbankID, unixTime, id),
  -- Rows without a food bank, by the volunteer whose memberships make them visible.
  KEY idx_auditlog_foodbank_volunteer_time (foodbankID, volunteerID, unixTime)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A database made before the volunteer index gets it here. Every upgrade of an existing table has
-- this form, in every file: the ALTER runs only where information_schema says it has not been made
-- (DO 0 otherwise), since MySQL's ALTER TABLE has no IF [NOT] EXISTS clause. A file with such steps
-- holds the database's schema lock from its top to its last statement on a table they change:
-- information_schema leaves out a table whose definition another applier's statement is changing
-- at that moment, and two instances applying the schema at once would both find a column missing
-- and both add it.
SET @ddl = (SELECT IF(COUNT(*) = 0,
  'ALTER TABLE auditLog ADD INDEX idx_auditlog_foodbank_volunteer_time (foodbankID, volunteerID, unixTime)',
  'DO 0') FROM information_schema.statistics
  WHERE table_schema = DATABASE() AND table_name = 'auditLog' AND index_name = 'idx_auditlog_foodbank_volunteer_time');
PREPARE ddl FROM @ddl; EXECUTE ddl; DEALLOCATE PREPARE ddl;
DO RELEASE_LOCK(CONCAT('schema-', MD5(DATABASE())));

CREATE TABLE IF NOT EXISTS volunteerGroup (
  id BIGINT NOT NULL AUTO_INCREMENT,
  fbID BIGINT NOT NULL,
  Name VARCHAR(255) NOT NULL DEFAULT '',
  Description TEXT NULL,
  ShiftAlerts TINYINT(1) NOT NULL DEFAULT 0,
  deleted_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_volunteergroup_fb (fbID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS volunteer_volunteerGroup (
  idVolunteer BIGINT NOT NULL,
  idGroup BIGINT NOT NULL,
  KEY idx_vvg_group (idGroup, idVolunteer),
  KEY idx_vvg_volunteer (idVolunteer)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Invitations to join a food bank. Only the SHA-256 digest of a link token is kept; the newest row
-- per food bank and address is the one a roster reissues.
CREATE TABLE IF NOT EXISTS volunteer_invite (
  id BIGINT NOT NULL AUTO_INCREMENT,
  token_hash BINARY(32) NOT NULL,
  foodbank_id BIGINT NOT NULL,
  email VARCHAR(320) NOT NULL,
  full_name VARCHAR(255) NULL,
  source_role VARCHAR(32) NULL,
  grant_admin INT NOT NULL DEFAULT 0,
  expires_at BIGINT NOT NULL,
  accepted_at BIGINT NULL,
  accepted_volunteer_id BIGINT NULL,
  created_at BIGINT NOT NULL,
  updated_at BIGINT NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uq_volunteer_invite_token (token_hash),
  KEY idx_volunteer_invite_address (foodbank_id, email, id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS permissionGroupTemplates (
  templateKey VARCHAR(191) NOT NULL,
  name VARCHAR(255) NOT NULL,
  description TEXT NOT NULL,
  version INT NOT NULL DEFAULT 1,
  featureFlag VARCHAR(191) NULL,
  PRIMARY KEY (templateKey)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS permissionGroupTemplatePermissions (
  templateKey VARCHAR(191) NOT NULL,
  permissionType BIGINT NOT NULL,
  value INT NOT NULL,
  -- Entries are validated unique per template; the key keeps them so.
  PRIMARY KEY (templateKey, permissionType)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
