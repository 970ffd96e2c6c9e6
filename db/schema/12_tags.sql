-- Order and family tags: definitions, the tags on orders and households, and the automatic tags
-- staff switched off for one of them.

CREATE TABLE IF NOT EXISTS tags (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbankID BIGINT NOT NULL,
  entityType VARCHAR(16) NOT NULL DEFAULT 'order',
  name VARCHAR(255) NOT NULL DEFAULT '',
  color CHAR(7) NOT NULL DEFAULT '#000000',
  tagType INT NOT NULL DEFAULT 0,
  sourceField VARCHAR(64) NULL,
  autoApply TINYINT(1) NOT NULL DEFAULT 0,
  ruleField VARCHAR(64) NULL,
  ruleOperator VARCHAR(16) NULL,
  ruleValue TEXT NULL,
  resetsOnPointReset TINYINT(1) NOT NULL DEFAULT 0,
  showOnCartPicker TINYINT(1) NOT NULL DEFAULT 0,
  showInFamilyTable TINYINT(1) NOT NULL DEFAULT 0,
  showOnCartSelect TINYINT(1) NOT NULL DEFAULT 0,
  createdBy BIGINT NULL,
  createdAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  deletedAt DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_tags_foodbank (foodbankID, entityType, deletedAt),
  KEY idx_tags_auto (autoApply, entityType, deletedAt)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One row per tag on one order or household; the tag's entity type says which entityID is.
CREATE TABLE IF NOT EXISTS tag_instances (
  id BIGINT NOT NULL AUTO_INCREMENT,
  tagID BIGINT NOT NULL,
  entityID BIGINT NOT NULL,
  value TEXT NULL,
  origin INT NOT NULL DEFAULT 0,
  appliedBy BIGINT NULL,
  appliedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (id),
  -- Two writers racing on one pair (a person and a rule) must not both insert.
  UNIQUE KEY uq_tag_instances_pair (tagID, entityID),
  KEY idx_tag_instances_entity (entityID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS tag_suppressions (
  id BIGINT NOT NULL AUTO_INCREMENT,
  tagID BIGINT NOT NULL,
  entityID BIGINT NOT NULL,
  suppressionType INT NOT NULL DEFAULT 0,
  suppressedBy BIGINT NULL,
  suppressedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (id),
  UNIQUE KEY uq_tag_suppressions_pair (tagID, entityID),
  KEY idx_tag_suppressions_entity (entityID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
