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
