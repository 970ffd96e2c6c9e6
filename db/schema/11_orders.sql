-- Orders and online ordering: the durable mirror of online and staff-reorder carts with their lines
-- as submitted, and the lines packing recorded.

CREATE TABLE IF NOT EXISTS online_orders (
  id BIGINT NOT NULL AUTO_INCREMENT,
  cart_guid VARCHAR(64) NOT NULL,
  foodbankID BIGINT NOT NULL,
  familyID BIGINT NOT NULL DEFAULT 0,
  memberID BIGINT NULL,
  status INT NOT NULL DEFAULT 0,
  fulfillment VARCHAR(16) NULL,
  appointmentID BIGINT NULL,
  is_reorder TINYINT(1) NOT NULL DEFAULT 0,
  is_staff_reorder TINYINT(1) NOT NULL DEFAULT 0,
  points_at_submit DOUBLE NOT NULL DEFAULT 0,
  submitted_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  -- Milestones: the first write at or past each status; never cleared.
  packing_started_at DATETIME(6) NULL,
  packed_at DATETIME(6) NULL,
  done_at DATETIME(6) NULL,
  deleted_at DATETIME(6) NULL,
  -- The order row the cart became at checkout; NULL before.
  pointHistoryID BIGINT NULL,
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  updated_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  PRIMARY KEY (id),
  UNIQUE KEY uq_online_orders_cart (foodbankID, cart_guid),
  -- The open listing: a food bank's live rows below a status, oldest first.
  KEY idx_online_orders_open (foodbankID, deleted_at, status, submitted_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The lines of an online order as submitted, in their order (id).
CREATE TABLE IF NOT EXISTS online_order_items (
  id BIGINT NOT NULL AUTO_INCREMENT,
  online_order_id BIGINT NOT NULL,
  itemID BIGINT NOT NULL,
  qty BIGINT NOT NULL,
  point_value_at_submit DOUBLE NOT NULL DEFAULT 0,
  name_at_submit VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (id),
  KEY idx_online_order_items_order (online_order_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The lines a packing list packed, kept under the order they became (cartID holds the order id).
CREATE TABLE IF NOT EXISTS packingListItems (
  id BIGINT NOT NULL AUTO_INCREMENT,
  cartID BIGINT NOT NULL,
  itemID BIGINT NOT NULL,
  qty BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_packinglistitems_cart (cartID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
