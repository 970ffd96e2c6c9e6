-- Orders and online ordering: the durable online order of an online or staff-reorder cart, as far
-- as the cart status route reads and corrects it.

CREATE TABLE IF NOT EXISTS online_orders (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbankID BIGINT NOT NULL,
  cart_guid VARCHAR(64) NOT NULL,
  fulfillment VARCHAR(16) NULL,
  appointmentID BIGINT NULL,
  -- The order row the cart became at checkout; NULL before.
  pointHistoryID BIGINT NULL,
  updated_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  PRIMARY KEY (id),
  UNIQUE KEY uq_online_orders_cart (foodbankID, cart_guid)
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
