#!/usr/bin/env bash
# The duplicate review and a look-alike household's save at a shelter's scale: LOOKALIKES (1000)
# households of one food bank that share a last name, an address and a member's first name (so
# every two of them are a stored pair, n(n-1)/2 in all), beside 200 other households of that food
# bank and a neighbouring food bank of 20,000 households with 2,000 pairs. duplicates_bench (from
# the release build BUILD, default build-bench, configured with -DFB_BUILD_BENCH=ON) times the
# review's first and third page, a search's first page, the counts per household, and a look-alike's
# save with its recomputation, ROUNDS (20) times each, in process against a schema of its own on
# the local services (FB_SERVICES_PORT_OFFSET as for scripts/services). SCHEMA_DIR (db/schema)
# picks the schema files, so that a build of another commit is measured on its own schema.
# RESEED=0 measures again on the schema of an earlier run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build-bench}
schema_dir=${SCHEMA_DIR:-$root/db/schema}
n=${LOOKALIKES:-1000}
rounds=${ROUNDS:-20}
schema=${SCHEMA:-dupbench}
eval "$("$root/scripts/services" env)"
sql() { mariadb --no-defaults --protocol=socket --socket="$FB_TEST_MYSQL_ROOT_SOCKET" -uroot "$@"; }
if [[ ${RESEED:-1} != 0 ]]; then
sql -e "DROP DATABASE IF EXISTS \`$schema\`; CREATE DATABASE \`$schema\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"
for f in $(printf '%s\n' "$schema_dir"/*.sql | LC_ALL=C sort); do sql "$schema" <"$f"; done
start=$(date +%s)
sql "$schema" <<SQL
INSERT INTO family (fbID, LastName, Address, Adults, lastNameNormalized, lastNameSoundex, addressNormalized)
  SELECT 1, CONCAT('Name', seq), CONCAT(seq, ' Elm St'), 2, CONCAT('name', seq), 'N500', CONCAT(seq, ' elm st')
  FROM seq_1_to_20000;
INSERT INTO family (fbID, LastName, Address, Adults, lastNameNormalized, lastNameSoundex, addressNormalized)
  SELECT 2, 'Shelter', '100 Main Street', 1, 'shelter', 'S436', '100 main st' FROM seq_1_to_$n;
INSERT INTO family (fbID, LastName, Address, Adults, lastNameNormalized, lastNameSoundex, addressNormalized)
  SELECT 2, CONCAT('Other', seq), CONCAT(seq, ' Oak Ave'), 2, CONCAT('other', seq), 'O360', CONCAT(seq, ' oak ave')
  FROM seq_1_to_200;
INSERT INTO members (FirstName, FamilyID, firstNameNormalized)
  SELECT 'Alex', id, 'alex' FROM family WHERE fbID = 2 AND LastName = 'Shelter';
INSERT INTO members (FirstName, FamilyID, firstNameNormalized)
  SELECT CONCAT('P', id), id, CONCAT('p', id) FROM family WHERE LastName <> 'Shelter';
-- The pairs the scoring gives them: the shared address is too common to count, so last name (3),
-- first name (1) and size (1).
INSERT INTO family_duplicate_candidates (fbID, familyA, familyB, score, matchedRules, computedAt)
  SELECT 2, a.id, b.id, 5, '["family_size","last_name_exact","member_first_names:1"]',
         NOW() - INTERVAL (a.id % 50) SECOND
  FROM family a JOIN family b ON a.fbID = 2 AND b.fbID = 2 AND a.LastName = 'Shelter' AND b.LastName = 'Shelter'
   AND a.id < b.id;
INSERT INTO family_duplicate_candidates (fbID, familyA, familyB, score, matchedRules)
  SELECT 1, id, id + 1, 100, '["address_exact"]' FROM family WHERE fbID = 1 AND id % 10 = 0;
ANALYZE TABLE family, members, family_duplicate_candidates;
SQL
echo "seeded $n look-alikes in $(( $(date +%s) - start )) s"
fi
household=$(sql -N "$schema" -e "SELECT MIN(id) + $n DIV 2 FROM family WHERE fbID = 2")
OSTREVAN_DB_SCHEMA=$schema OSTREVAN_READ_DB_SCHEMA=$schema OSTREVAN_READ_DB_URL=$OSTREVAN_DB_URL \
  OSTREVAN_READ_DB_USER=$OSTREVAN_DB_USER OSTREVAN_READ_DB_PASS=$OSTREVAN_DB_PASS \
  "$build/bench/duplicates_bench" 2 "$household" "$rounds" Shelter
