-- Family duplicates and operations.

-- One row per unordered pair of households that currently matches, the smaller id in familyA.
-- computedAt is the insert's time: a rewrite of a stored pair leaves it.
CREATE TABLE IF NOT EXISTS family_duplicate_candidates (
  id BIGINT NOT NULL AUTO_INCREMENT,
  fbID BIGINT NOT NULL,
  familyA BIGINT NOT NULL,
  familyB BIGINT NOT NULL,
  score INT NOT NULL,
  matchedRules TEXT NOT NULL,
  computedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (id),
  UNIQUE KEY uq_duplicate_candidates_pair (familyA, familyB),
  KEY idx_duplicate_candidates_fb (fbID, score),
  KEY idx_duplicate_candidates_b (familyB)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One row per food bank, locked first by every recomputation of its stored pairs: recomputations
-- of one food bank then follow each other on every instance, so they cannot deadlock on each
-- other's pairs and each reads what the one before it committed. Made by the first recomputation.
CREATE TABLE IF NOT EXISTS family_duplicate_recompute_lock (
  fbID BIGINT NOT NULL,
  PRIMARY KEY (fbID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A decision that two households are not duplicates, the smaller id in familyA; createdAt is the
-- first insert's time, later decisions on the pair replace dismissedBy and note only.
CREATE TABLE IF NOT EXISTS family_duplicate_dismissals (
  id BIGINT NOT NULL AUTO_INCREMENT,
  fbID BIGINT NOT NULL,
  familyA BIGINT NOT NULL,
  familyB BIGINT NOT NULL,
  dismissedBy BIGINT NOT NULL,
  note TEXT NULL,
  createdAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (id),
  UNIQUE KEY uq_duplicate_dismissals_pair (familyA, familyB),
  KEY idx_duplicate_dismissals_fb_a (fbID, familyA),
  KEY idx_duplicate_dismissals_fb_b (fbID, familyB)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
