-- Partner pickups and compliance: the columns the report catalogue reads so far.

-- A food bank's own compliance metric definition (value_type 0 text, 1 whole number, 2 decimal).
CREATE TABLE IF NOT EXISTS community_partner_compliance_metric (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbank_id BIGINT NOT NULL,
  metric_key VARCHAR(128) NOT NULL,
  label VARCHAR(255) NOT NULL DEFAULT '',
  value_type INT NOT NULL DEFAULT 0,
  deleted_at BIGINT NULL,
  PRIMARY KEY (id),
  KEY idx_cp_compliance_metric_fb (foodbank_id, deleted_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
