-- Shift change planning.

-- Per-shift instance rows; the purge of deleted shifts removes those of the shifts it removes.
CREATE TABLE IF NOT EXISTS shift_instance (
  id BIGINT NOT NULL AUTO_INCREMENT,
  shiftID BIGINT NOT NULL,
  PRIMARY KEY (id),
  KEY idx_shift_instance_shift (shiftID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
