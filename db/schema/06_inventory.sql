-- Items and inventory: the catalogue, lots, pack units and the stock log.

CREATE TABLE IF NOT EXISTS items (
  id BIGINT NOT NULL AUTO_INCREMENT,
  fbID BIGINT NOT NULL,
  name VARCHAR(255) NOT NULL DEFAULT '',
  pointValue DOUBLE NOT NULL DEFAULT 0,
  currentInventory BIGINT NOT NULL DEFAULT 0,
  autoTrackInventory TINYINT(1) NOT NULL DEFAULT 0,
  weightKG DOUBLE NOT NULL DEFAULT 0,
  capacity BIGINT NOT NULL DEFAULT 0,
  availableOnline TINYINT(1) NOT NULL DEFAULT 0,
  reorder_threshold INT NULL,
  default_pack_unit_id BIGINT NULL,
  deletedAt BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_items_fb (fbID, deletedAt)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The monthly-limit row of an item; the loaders join it by item, so one row per item.
CREATE TABLE IF NOT EXISTS SpecialItems (
  itemID BIGINT NOT NULL,
  MaxPerMonth INT NULL,
  rule_set_id BIGINT NULL,
  PRIMARY KEY (itemID),
  KEY idx_specialitems_ruleset (rule_set_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A barcode may stand on several items.
CREATE TABLE IF NOT EXISTS item_barcodes (
  id BIGINT NOT NULL AUTO_INCREMENT,
  item_id BIGINT NOT NULL,
  barcode VARCHAR(255) COLLATE utf8mb4_bin NOT NULL,
  PRIMARY KEY (id),
  KEY idx_item_barcodes_item (item_id),
  KEY idx_item_barcodes_barcode (barcode)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS itemGroups (
  id BIGINT NOT NULL AUTO_INCREMENT,
  fbID BIGINT NOT NULL,
  Name VARCHAR(255) NOT NULL DEFAULT '',
  Description TEXT NULL,
  hasLimit TINYINT(1) NOT NULL DEFAULT 0,
  groupLimit INT NOT NULL DEFAULT 0,
  settings INT NOT NULL DEFAULT 0,
  rule_set_id BIGINT NULL,
  PRIMARY KEY (id),
  KEY idx_itemgroups_fb (fbID),
  KEY idx_itemgroups_ruleset (rule_set_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One row per membership: adding an item to a group twice keeps one row.
CREATE TABLE IF NOT EXISTS item_itemGroups_JoinTable (
  itemID BIGINT NOT NULL,
  itemGroupID BIGINT NOT NULL,
  PRIMARY KEY (itemID, itemGroupID),
  KEY idx_item_groups_group (itemGroupID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Lots: a quantity of an item at a place, counted in one pack unit (NULL = base units).
CREATE TABLE IF NOT EXISTS inventory (
  id BIGINT NOT NULL AUTO_INCREMENT,
  location VARCHAR(255) NOT NULL DEFAULT '',
  expire_date BIGINT NOT NULL DEFAULT 0,
  qty BIGINT NOT NULL DEFAULT 0,
  itemID BIGINT NOT NULL,
  FoodBankID BIGINT NOT NULL,
  capacity BIGINT NULL,
  pack_unit_id BIGINT NULL,
  deleted_at BIGINT NULL,
  PRIMARY KEY (id),
  KEY idx_inventory_item (itemID, deleted_at),
  KEY idx_inventory_fb (FoodBankID, deleted_at),
  KEY idx_inventory_pack (pack_unit_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Append-only log of stock changes, written in the transaction that makes the change.
CREATE TABLE IF NOT EXISTS inventory_transactions (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbank_id BIGINT NOT NULL,
  item_id BIGINT NOT NULL,
  location_id BIGINT NULL,
  change_amount BIGINT NOT NULL,
  new_total BIGINT NOT NULL,
  volunteer_id BIGINT NOT NULL DEFAULT 0,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  transaction_type VARCHAR(64) NOT NULL,
  reference_id BIGINT NULL,
  pack_unit_id BIGINT NULL,
  pack_qty BIGINT NULL,
  notes TEXT NULL,
  PRIMARY KEY (id),
  KEY idx_inventory_transactions_item (foodbank_id, item_id, created_at),
  KEY idx_inventory_transactions_location (location_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Pack units of an item. Deleted packs keep their row and take part in the name key, so a
-- deleted pack's name stays taken for its item.
CREATE TABLE IF NOT EXISTS pack_definitions (
  id BIGINT NOT NULL AUTO_INCREMENT,
  fbID BIGINT NOT NULL,
  item_id BIGINT NOT NULL,
  name VARCHAR(64) NOT NULL,
  base_factor BIGINT NOT NULL,
  capacity BIGINT NULL,
  createdBy BIGINT NOT NULL DEFAULT 0,
  createdAt BIGINT NOT NULL DEFAULT 0,
  updatedAt BIGINT NOT NULL DEFAULT 0,
  deletedAt BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  UNIQUE KEY uq_pack_definitions_item_name (item_id, name),
  KEY idx_pack_definitions_fb (fbID, item_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The one containment edge of each live pack (child NULL: stated directly in base units).
CREATE TABLE IF NOT EXISTS pack_relationships (
  parent_pack_id BIGINT NOT NULL,
  child_pack_id BIGINT NULL,
  child_count BIGINT NOT NULL,
  createdBy BIGINT NOT NULL DEFAULT 0,
  createdAt BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (parent_pack_id),
  KEY idx_pack_relationships_child (child_pack_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
