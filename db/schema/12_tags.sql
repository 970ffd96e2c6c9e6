-- Order and family tags.

CREATE TABLE IF NOT EXISTS tags (
  id BIGINT NOT NULL AUTO_INCREMENT,
  name VARCHAR(255) NOT NULL DEFAULT '',
  foodbankID BIGINT NOT NULL,
  deletedAt BIGINT NULL,
  PRIMARY KEY (id),
  KEY idx_tags_foodbank (foodbankID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
