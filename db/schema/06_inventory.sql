-- Items and inventory.

-- currentInventory is the active pool in base units; deletedAt 0 while the item is live.
CREATE TABLE IF NOT EXISTS items (
  id BIGINT NOT NULL AUTO_INCREMENT,
  name VARCHAR(255) NOT NULL DEFAULT '',
  fbID BIGINT NOT NULL,
  pointValue DOUBLE NOT NULL DEFAULT 0,
  trackInventory TINYINT(1) NOT NULL DEFAULT 0,
  currentInventory BIGINT NOT NULL DEFAULT 0,
  deletedAt BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_items_fb (fbID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Items with a monthly limit.
CREATE TABLE IF NOT EXISTS SpecialItems (
  itemID BIGINT NOT NULL,
  MaxPerMonth BIGINT NOT NULL DEFAULT 0,
  rule_set_id BIGINT NULL,
  PRIMARY KEY (itemID),
  KEY idx_specialitems_ruleset (rule_set_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS itemGroups (
  id BIGINT NOT NULL AUTO_INCREMENT,
  fbID BIGINT NOT NULL,
  groupLimit BIGINT NULL,
  rule_set_id BIGINT NULL,
  PRIMARY KEY (id),
  KEY idx_itemgroups_fb (fbID),
  KEY idx_itemgroups_ruleset (rule_set_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS item_itemGroups_JoinTable (
  itemID BIGINT NOT NULL,
  itemGroupID BIGINT NOT NULL,
  PRIMARY KEY (itemID, itemGroupID),
  KEY idx_itemgroupsjoin_group (itemGroupID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Every stock change; location_id NULL is the active pool.
CREATE TABLE IF NOT EXISTS inventory_transactions (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbank_id BIGINT NOT NULL,
  item_id BIGINT NOT NULL,
  location_id BIGINT NULL,
  change_amount BIGINT NOT NULL,
  new_total BIGINT NOT NULL,
  volunteer_id BIGINT NULL,
  created_at DATETIME NOT NULL,
  transaction_type VARCHAR(32) NOT NULL,
  reference_id BIGINT NULL,
  pack_unit_id BIGINT NULL,
  pack_qty BIGINT NULL,
  notes TEXT NULL,
  PRIMARY KEY (id),
  KEY idx_inventorytransactions_item (foodbank_id, item_id, created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
