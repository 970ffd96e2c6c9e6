-- Items and inventory: the catalogue, lots, pack units and the stock log.

-- One applier at a time up to the last statement on a table that an upgrade step below changes
-- (see 02_accounts.sql).
DO GET_LOCK(CONCAT('schema-', MD5(DATABASE())), 86400);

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
  -- An item's rows of one type word, counted and paged from the index.
  KEY idx_inventory_transactions_item_type (foodbank_id, item_id, transaction_type, created_at),
  -- A lot's rows since a moment (the stock rewinds of the reports).
  KEY idx_inventory_transactions_lot_time (location_id, created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Upgrades of a database made before these indexes (see 02_accounts.sql for the form).
SET @ddl = (SELECT IF(COUNT(*) = 0,
  'ALTER TABLE inventory_transactions ADD INDEX idx_inventory_transactions_item_type (foodbank_id, item_id, transaction_type, created_at)',
  'DO 0') FROM information_schema.statistics
  WHERE table_schema = DATABASE() AND table_name = 'inventory_transactions' AND index_name = 'idx_inventory_transactions_item_type');
PREPARE ddl FROM @ddl; EXECUTE ddl; DEALLOCATE PREPARE ddl;
-- The lot index gained the time; the old one was its prefix.
SET @ddl = (SELECT IF(COUNT(*) = 0,
  'ALTER TABLE inventory_transactions ADD INDEX idx_inventory_transactions_lot_time (location_id, created_at)',
  'DO 0') FROM information_schema.statistics
  WHERE table_schema = DATABASE() AND table_name = 'inventory_transactions' AND index_name = 'idx_inventory_transactions_lot_time');
PREPARE ddl FROM @ddl; EXECUTE ddl; DEALLOCATE PREPARE ddl;
SET @ddl = (SELECT IF(COUNT(*) > 0,
  'ALTER TABLE inventory_transactions DROP INDEX idx_inventory_transactions_location',
  'DO 0') FROM information_schema.statistics
  WHERE table_schema = DATABASE() AND table_name = 'inventory_transactions' AND index_name = 'idx_inventory_transactions_location');
PREPARE ddl FROM @ddl; EXECUTE ddl; DEALLOCATE PREPARE ddl;
DO RELEASE_LOCK(CONCAT('schema-', MD5(DATABASE())));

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

-- Destinations outside the food bank's own stock; deactivated, never removed.
CREATE TABLE IF NOT EXISTS outbound_locations (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbank_id BIGINT NOT NULL,
  name VARCHAR(128) NOT NULL,
  type VARCHAR(32) NOT NULL,
  active TINYINT(1) NOT NULL DEFAULT 1,
  created_at DATETIME NOT NULL,
  PRIMARY KEY (id),
  KEY idx_outbound_locations_fb (foodbank_id, name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS outbound_transfers (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbank_id BIGINT NOT NULL,
  destination_id BIGINT NOT NULL,
  notes VARCHAR(2000) NOT NULL DEFAULT '',
  volunteer_id BIGINT NOT NULL DEFAULT 0,
  created_at DATETIME NOT NULL,
  deleted_at DATETIME NULL,
  extra_weight_kg DOUBLE NULL,
  PRIMARY KEY (id),
  KEY idx_outbound_transfers_fb (foodbank_id, created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Lines are never changed or removed; a deleted transfer keeps them.
CREATE TABLE IF NOT EXISTS outbound_transfer_items (
  id BIGINT NOT NULL AUTO_INCREMENT,
  transfer_id BIGINT NOT NULL,
  item_id BIGINT NOT NULL,
  location_id BIGINT NULL,
  quantity BIGINT NOT NULL,
  pack_unit_id BIGINT NULL,
  PRIMARY KEY (id),
  KEY idx_outbound_transfer_items_transfer (transfer_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A barcode is unique among a food bank's live bundles: the generated column is NULL for deleted
-- bundles, and NULLs may repeat in the unique key, so a deleted bundle frees its barcode.
CREATE TABLE IF NOT EXISTS bundles (
  id BIGINT NOT NULL AUTO_INCREMENT,
  fbID BIGINT NOT NULL,
  bundleBarcode VARCHAR(255) COLLATE utf8mb4_bin NOT NULL,
  name VARCHAR(45) NOT NULL,
  description TEXT NULL,
  createdBy BIGINT NOT NULL DEFAULT 0,
  createdAt BIGINT NOT NULL DEFAULT 0,
  deletedAt BIGINT NOT NULL DEFAULT 0,
  live_barcode VARCHAR(255) COLLATE utf8mb4_bin AS (IF(deletedAt = 0, bundleBarcode, NULL)) STORED,
  PRIMARY KEY (id),
  UNIQUE KEY uq_bundles_live_barcode (fbID, live_barcode),
  KEY idx_bundles_fb (fbID, deletedAt)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS bundle_items (
  id BIGINT NOT NULL AUTO_INCREMENT,
  bundleID BIGINT NOT NULL,
  itemID BIGINT NOT NULL,
  quantity BIGINT NOT NULL,
  PRIMARY KEY (id),
  KEY idx_bundle_items_bundle (bundleID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The most-needed list; the amount missing is derived by the database, never written.
CREATE TABLE IF NOT EXISTS MostNeededItems (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbankID BIGINT NOT NULL,
  ItemName VARCHAR(255) NOT NULL DEFAULT '',
  AmountWanted BIGINT NOT NULL DEFAULT 0,
  AmountReceived BIGINT NOT NULL DEFAULT 0,
  AmountMissing BIGINT AS (AmountWanted - AmountReceived) STORED,
  unitString VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (id),
  UNIQUE KEY uq_mostneeded_fb_name (foodbankID, ItemName),
  KEY idx_mostneeded_missing (foodbankID, AmountMissing)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Written by the outside scale service; the server only reads them.
CREATE TABLE IF NOT EXISTS iot_devices (
  device_uuid VARCHAR(64) NOT NULL,
  foodbank_id BIGINT NOT NULL,
  PRIMARY KEY (device_uuid, foodbank_id),
  KEY idx_iot_devices_fb (foodbank_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS scales (
  id BIGINT NOT NULL AUTO_INCREMENT,
  friendly_name VARCHAR(255) NULL,
  scale_id VARCHAR(255) NOT NULL DEFAULT '',
  device_uuid VARCHAR(64) NOT NULL,
  PRIMARY KEY (id),
  KEY idx_scales_device (device_uuid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
