-- Family duplicates and operations.

-- One applier at a time up to the last statement on a table that an upgrade step below changes
-- (see 02_accounts.sql).
DO GET_LOCK(CONCAT('schema-', MD5(DATABASE())), 86400);
-- Each statement of this file that must lock one of its tables (an upgrade step, a trigger, the
-- counts' fill below) waits a few seconds at most: while it waits, every writer of the pairs and
-- every reader of the counts on every instance queues behind it. A transaction that holds those tables
-- longer (a long one of another session) fails the apply there with ERROR 1205, "Lock wait timeout
-- exceeded", naming this file's line; nothing after it runs, and applying the files again once that
-- transaction has ended completes the upgrade. An applier may set @schema_lock_wait_seconds in its
-- session beforehand for another bound.
SET @schema_saved_lock_wait_timeout = @@SESSION.lock_wait_timeout;
SET SESSION lock_wait_timeout = CAST(COALESCE(@schema_lock_wait_seconds, 3) AS UNSIGNED);

-- One row per unordered pair of households that currently matches, the smaller id in familyA.
-- computedAt is when the pair was last written; a recomputation rewrites every pair it finds.
-- idx_duplicate_candidates_order is the review's order, so that a page reads only its own rows.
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
  KEY idx_duplicate_candidates_b (familyB),
  KEY idx_duplicate_candidates_order (fbID, score, computedAt, familyA, familyB)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
-- Upgrades of a database made before the order index (see 02_accounts.sql for the form).
SET @ddl = (SELECT IF(COUNT(*) = 0,
  'ALTER TABLE family_duplicate_candidates ADD INDEX idx_duplicate_candidates_order (fbID, score, computedAt, familyA, familyB)',
  'DO 0') FROM information_schema.statistics
  WHERE table_schema = DATABASE() AND table_name = 'family_duplicate_candidates' AND index_name = 'idx_duplicate_candidates_order');
PREPARE ddl FROM @ddl; EXECUTE ddl; DEALLOCATE PREPARE ddl;

-- One row per food bank, locked first by every writer of its stored pairs (a recomputation, a
-- household's deletion, a rescan's emptying): they then follow each other on every instance, so
-- they cannot deadlock on each other's pairs and each reads what the one before it committed.
-- Made by the first writer. version grows with every writer that takes the row, so that a count
-- read at one version holds while it stands.
CREATE TABLE IF NOT EXISTS family_duplicate_recompute_lock (
  fbID BIGINT NOT NULL,
  version BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (fbID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
-- Upgrades of a database made before the version (see 02_accounts.sql for the form).
SET @ddl = (SELECT IF(COUNT(*) = 0,
  'ALTER TABLE family_duplicate_recompute_lock ADD COLUMN version BIGINT NOT NULL DEFAULT 0',
  'DO 0') FROM information_schema.columns
  WHERE table_schema = DATABASE() AND table_name = 'family_duplicate_recompute_lock' AND column_name = 'version');
PREPARE ddl FROM @ddl; EXECUTE ddl; DEALLOCATE PREPARE ddl;

-- How many stored pairs name each household, kept by the triggers below with every insert and
-- delete of family_duplicate_candidates (a pair is never moved to another food bank in place), so
-- that the counts and the review's total need not read every pair. A row stays at 0 when its last
-- pair goes.
CREATE TABLE IF NOT EXISTS family_duplicate_pair_counts (
  fbID BIGINT NOT NULL,
  familyID BIGINT NOT NULL,
  pairs BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (fbID, familyID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TRIGGER IF NOT EXISTS trg_duplicate_candidates_count_insert AFTER INSERT ON family_duplicate_candidates
FOR EACH ROW
  INSERT INTO family_duplicate_pair_counts (fbID, familyID, pairs)
  VALUES (NEW.fbID, NEW.familyA, 1), (NEW.fbID, NEW.familyB, 1)
  ON DUPLICATE KEY UPDATE pairs = pairs + 1;
CREATE TRIGGER IF NOT EXISTS trg_duplicate_candidates_count_delete AFTER DELETE ON family_duplicate_candidates
FOR EACH ROW
  UPDATE family_duplicate_pair_counts SET pairs = pairs - 1
  WHERE fbID = OLD.fbID AND familyID IN (OLD.familyA, OLD.familyB);
-- The counts of the pairs already stored: those of a database from before the counts were kept, and
-- those that an instance of an earlier build, serving while the schema is applied, stored before the
-- triggers above existed. Each count is set to the number of stored pairs that name its household in
-- its food bank, as the triggers count them, whatever the table held (a household that no pair names
-- goes to 0). The pairs and the counts are locked against every writer meanwhile: a pair stored
-- during the upgrade is counted either here or, after the lock, by the triggers; a second applier's
-- fill waits and finds the same numbers, and one on counts that agree changes no row.
LOCK TABLES family_duplicate_candidates AS c READ, family_duplicate_pair_counts WRITE,
  family_duplicate_pair_counts AS k READ;
INSERT INTO family_duplicate_pair_counts (fbID, familyID, pairs)
SELECT fbID, familyID, SUM(n) FROM (
  SELECT c.fbID, IF(side.b = 0, c.familyA, c.familyB) AS familyID, 1 AS n
  FROM family_duplicate_candidates AS c CROSS JOIN (SELECT 0 AS b UNION ALL SELECT 1) side
  UNION ALL SELECT k.fbID, k.familyID, 0 FROM family_duplicate_pair_counts AS k) p
GROUP BY fbID, familyID
ON DUPLICATE KEY UPDATE pairs = VALUES(pairs);
UNLOCK TABLES;
DO RELEASE_LOCK(CONCAT('schema-', MD5(DATABASE())));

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

-- Grows with every change of a food bank's dismissals, which hide and show its pairs: a count read
-- at one version (with the lock row's) holds while both stand. A row of its own, so that a
-- dismissal never waits on a recomputation's lock row.
CREATE TABLE IF NOT EXISTS family_duplicate_dismissals_version (
  fbID BIGINT NOT NULL,
  version BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (fbID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TRIGGER IF NOT EXISTS trg_duplicate_dismissals_version_insert AFTER INSERT ON family_duplicate_dismissals
FOR EACH ROW
  INSERT INTO family_duplicate_dismissals_version (fbID, version) VALUES (NEW.fbID, 1)
  ON DUPLICATE KEY UPDATE version = version + 1;
CREATE TRIGGER IF NOT EXISTS trg_duplicate_dismissals_version_update AFTER UPDATE ON family_duplicate_dismissals
FOR EACH ROW
  INSERT INTO family_duplicate_dismissals_version (fbID, version)
  SELECT t.fbID, 1 FROM (SELECT NEW.fbID AS fbID UNION SELECT OLD.fbID) t
  ON DUPLICATE KEY UPDATE version = version + 1;
CREATE TRIGGER IF NOT EXISTS trg_duplicate_dismissals_version_delete AFTER DELETE ON family_duplicate_dismissals
FOR EACH ROW
  INSERT INTO family_duplicate_dismissals_version (fbID, version) VALUES (OLD.fbID, 1)
  ON DUPLICATE KEY UPDATE version = version + 1;

SET SESSION lock_wait_timeout = @schema_saved_lock_wait_timeout;
