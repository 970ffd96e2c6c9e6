-- Partner requests, links and catalogue: the columns the stock figures, the hold guard and the
-- pack-unit guard read so far.

-- Stock held for a partner request, in one pack unit (0 = base units).
CREATE TABLE IF NOT EXISTS community_partner_reservation (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbank_id BIGINT NOT NULL,
  request_id BIGINT NOT NULL DEFAULT 0,
  item_id BIGINT NOT NULL,
  pack_definition_id BIGINT NOT NULL DEFAULT 0,
  qty BIGINT NOT NULL DEFAULT 0,
  status VARCHAR(32) NOT NULL DEFAULT 'ACTIVE',
  pickup_deadline BIGINT NULL,
  created_at BIGINT NOT NULL DEFAULT 0,
  updated_at BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_cpr_item (foodbank_id, item_id, status, pack_definition_id),
  KEY idx_cpr_status (foodbank_id, status)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS community_partner_product_listing (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbank_id BIGINT NOT NULL,
  item_id BIGINT NOT NULL DEFAULT 0,
  pack_definition_id BIGINT NULL,
  active TINYINT(1) NOT NULL DEFAULT 1,
  PRIMARY KEY (id),
  KEY idx_cppl_pack (foodbank_id, pack_definition_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS community_partner_price_rule (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbank_id BIGINT NOT NULL,
  pack_definition_id BIGINT NULL,
  PRIMARY KEY (id),
  KEY idx_cppr_pack (foodbank_id, pack_definition_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
