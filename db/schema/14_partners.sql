-- Partner requests, links and catalogue. Pack units are stored as 0 for the base unit.

-- A requester's request to a donor food bank.
CREATE TABLE IF NOT EXISTS community_partner_request (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbank_id BIGINT NOT NULL,
  requester_type VARCHAR(32) NOT NULL,
  requester_id BIGINT NOT NULL,
  status VARCHAR(32) NOT NULL DEFAULT 'SUBMITTED',
  accept_partial TINYINT(1) NOT NULL DEFAULT 0,
  pickup_cost BIGINT NOT NULL DEFAULT 1,
  created_at BIGINT NOT NULL DEFAULT 0,
  updated_at BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_cpreq_fb_status (foodbank_id, status),
  KEY idx_cpreq_requester (requester_type, requester_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS community_partner_request_line_item (
  id BIGINT NOT NULL AUTO_INCREMENT,
  request_id BIGINT NOT NULL,
  item_id BIGINT NOT NULL,
  pack_definition_id BIGINT NOT NULL DEFAULT 0,
  qty BIGINT NOT NULL,
  resolved_price DOUBLE NULL,
  resolved_is_free TINYINT(1) NOT NULL DEFAULT 0,
  resolved_at BIGINT NULL,
  created_at BIGINT NOT NULL DEFAULT 0,
  updated_at BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_cprli_request (request_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One pickup wave of a request.
CREATE TABLE IF NOT EXISTS community_partner_request_fulfillment (
  id BIGINT NOT NULL AUTO_INCREMENT,
  request_id BIGINT NOT NULL,
  wave BIGINT NOT NULL DEFAULT 1,
  outbound_transfer_id BIGINT NULL,
  picked_up_at BIGINT NULL,
  created_at BIGINT NOT NULL DEFAULT 0,
  measured_weight_kg DOUBLE NULL,
  measured_weight_recorded_by BIGINT NULL,
  measured_weight_recorded_at BIGINT NULL,
  PRIMARY KEY (id),
  -- Wave numbers follow the highest standing wave of the request, so they never repeat.
  UNIQUE KEY uq_cprf_request_wave (request_id, wave),
  KEY idx_cprf_transfer (outbound_transfer_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Stock held for a partner request, in one pack unit (0 = base units).
CREATE TABLE IF NOT EXISTS community_partner_reservation (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbank_id BIGINT NOT NULL,
  request_id BIGINT NOT NULL DEFAULT 0,
  request_line_item_id BIGINT NULL,
  item_id BIGINT NOT NULL,
  pack_definition_id BIGINT NOT NULL DEFAULT 0,
  qty BIGINT NOT NULL DEFAULT 0,
  allocated_qty BIGINT NOT NULL DEFAULT 0,
  status VARCHAR(32) NOT NULL DEFAULT 'ACTIVE',
  pickup_deadline BIGINT NULL,
  split_consumed TINYINT(1) NOT NULL DEFAULT 0,
  created_at BIGINT NOT NULL DEFAULT 0,
  updated_at BIGINT NOT NULL DEFAULT 0,
  -- The pickup wave that fulfilled the hold; a remainder split off by a wave names the hold it came
  -- from and that wave. An undo of the wave restores exactly these rows.
  fulfillment_id BIGINT NULL,
  split_of_id BIGINT NULL,
  split_fulfillment_id BIGINT NULL,
  PRIMARY KEY (id),
  KEY idx_cpr_fulfillment (fulfillment_id),
  KEY idx_cpr_split (split_of_id, split_fulfillment_id),
  KEY idx_cpr_item (foodbank_id, item_id, status, pack_definition_id),
  KEY idx_cpr_status (foodbank_id, status),
  KEY idx_cpr_request (request_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS community_partner_product_listing (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbank_id BIGINT NOT NULL,
  item_id BIGINT NOT NULL DEFAULT 0,
  pack_definition_id BIGINT NOT NULL DEFAULT 0,
  active TINYINT(1) NOT NULL DEFAULT 1,
  manual_suppress TINYINT(1) NOT NULL DEFAULT 0,
  price DOUBLE NULL,
  is_free TINYINT(1) NOT NULL DEFAULT 0,
  created_at BIGINT NOT NULL DEFAULT 0,
  updated_at BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  UNIQUE KEY uq_cppl_unit (foodbank_id, item_id, pack_definition_id),
  KEY idx_cppl_pack (foodbank_id, pack_definition_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A row marks the listing as seen by every requester.
CREATE TABLE IF NOT EXISTS community_partner_product_visibility_global (
  foodbank_id BIGINT NOT NULL,
  listing_id BIGINT NOT NULL,
  created_at BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (foodbank_id, listing_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Pack names match exactly (binary collation): "Case" and "case" are two rules.
CREATE TABLE IF NOT EXISTS community_partner_portal_keep_floor_name_default (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbank_id BIGINT NOT NULL,
  pack_name VARCHAR(64) COLLATE utf8mb4_bin NOT NULL,
  keep_floor BIGINT NOT NULL DEFAULT 0,
  created_at BIGINT NOT NULL DEFAULT 0,
  updated_at BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  UNIQUE KEY uq_kfnd_name (foodbank_id, pack_name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS community_partner_portal_keep_floor_override (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbank_id BIGINT NOT NULL,
  item_id BIGINT NOT NULL,
  pack_definition_id BIGINT NOT NULL DEFAULT 0,
  keep_floor BIGINT NOT NULL DEFAULT 0,
  created_at BIGINT NOT NULL DEFAULT 0,
  updated_at BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  UNIQUE KEY uq_kfo_unit (foodbank_id, item_id, pack_definition_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Scope by which of unit and requester are set: pair (both), requester (no unit) or the global
-- default (neither). The unit and requester columns are nullable, so the generated scope_key
-- carries the one-rule-per-scope key (NULLs would repeat in a unique key).
CREATE TABLE IF NOT EXISTS community_partner_price_rule (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbank_id BIGINT NOT NULL,
  pack_definition_id BIGINT NULL,
  requester_type VARCHAR(32) NULL,
  requester_id BIGINT NULL,
  is_free TINYINT(1) NOT NULL DEFAULT 0,
  price DOUBLE NULL,
  currency_id BIGINT NOT NULL,
  created_at BIGINT NOT NULL DEFAULT 0,
  updated_at BIGINT NOT NULL DEFAULT 0,
  scope_key VARCHAR(96) GENERATED ALWAYS AS (CONCAT(COALESCE(pack_definition_id, '-'), ':',
    COALESCE(requester_type, '-'), ':', COALESCE(requester_id, '-'))) STORED,
  PRIMARY KEY (id),
  UNIQUE KEY uq_cppr_scope (foodbank_id, scope_key),
  KEY idx_cppr_pack (foodbank_id, pack_definition_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Currencies of price rules; read only.
CREATE TABLE IF NOT EXISTS currency (
  id BIGINT NOT NULL,
  shortName VARCHAR(8) NOT NULL,
  longName VARCHAR(64) NOT NULL,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

INSERT IGNORE INTO currency (id, shortName, longName) VALUES
  (1, 'USD', 'US Dollar'),
  (2, 'CAD', 'Canadian Dollar'),
  (3, 'EUR', 'Euro'),
  (4, 'GBP', 'Pound Sterling'),
  (5, 'MXN', 'Mexican Peso'),
  (6, 'AUD', 'Australian Dollar');

-- One link per donor food bank and requester.
CREATE TABLE IF NOT EXISTS requester_donor_link (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbank_id BIGINT NOT NULL,
  requester_type VARCHAR(32) NOT NULL,
  requester_id BIGINT NOT NULL,
  requester_display_name VARCHAR(255) NOT NULL DEFAULT '',
  requester_email VARCHAR(320) NULL,
  status VARCHAR(32) NOT NULL DEFAULT 'PENDING',
  approved_at BIGINT NULL,
  approved_by_admin_id BIGINT NULL,
  rejected_at BIGINT NULL,
  rejection_reason VARCHAR(512) NULL,
  outbound_location_id BIGINT NULL,
  signup_token_id BIGINT NULL,
  suspended_at BIGINT NULL,
  suspended_by_admin_id BIGINT NULL,
  suspension_reason VARCHAR(512) NULL,
  reinstated_at BIGINT NULL,
  reinstated_by_admin_id BIGINT NULL,
  created_at BIGINT NOT NULL DEFAULT 0,
  updated_at BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  UNIQUE KEY uq_rdl_requester (foodbank_id, requester_type, requester_id),
  KEY idx_rdl_requester (requester_type, requester_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS community_partner_signup_token (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbank_id BIGINT NOT NULL,
  code CHAR(9) NOT NULL,
  label VARCHAR(255) NULL,
  max_uses INT NULL,
  use_count INT NOT NULL DEFAULT 0,
  expires_at BIGINT NULL,
  revoked_at BIGINT NULL,
  created_by_admin_id BIGINT NULL,
  created_at BIGINT NOT NULL DEFAULT 0,
  updated_at BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  UNIQUE KEY uq_cpst_code (code),
  KEY idx_cpst_fb (foodbank_id, created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A per-requester grant (1) or deny (0) of one listing; it decides alone over the global mark.
CREATE TABLE IF NOT EXISTS community_partner_product_visibility_override (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbank_id BIGINT NOT NULL,
  listing_id BIGINT NOT NULL,
  requester_type VARCHAR(32) NOT NULL,
  requester_id BIGINT NOT NULL,
  effect TINYINT NOT NULL,
  created_at BIGINT NOT NULL DEFAULT 0,
  updated_at BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  UNIQUE KEY uq_cppvo_key (foodbank_id, listing_id, requester_type, requester_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- What a requester owes for one approved request; at most one row per request.
CREATE TABLE IF NOT EXISTS community_partner_request_total (
  id BIGINT NOT NULL AUTO_INCREMENT,
  request_id BIGINT NOT NULL,
  foodbank_id BIGINT NOT NULL,
  total_amount DOUBLE NOT NULL DEFAULT 0,
  currency_id BIGINT NOT NULL,
  created_at BIGINT NOT NULL DEFAULT 0,
  updated_at BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  UNIQUE KEY uq_cprt_request (request_id),
  KEY idx_cprt_foodbank (foodbank_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
