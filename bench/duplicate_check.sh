#!/usr/bin/env bash
# The pre-save duplicate check (POST /api/:fb/family/duplicateCheck) in a food bank of HOUSEHOLDS
# (5,000) households sharing ten surnames, with two members each (200 first names) and 30 of them at one shelter
# address (above the shared-address limit of 25 at that size), through bench/tenant_route.sh: req/s,
# p50/p99 and the server's CPU per request at CONNS (64) connections, beside two bounds: the one
# that prices each of the check's statements as a SELECT 1, and the replay bound (REPLAY=load, the
# default here): the check's own statements, captured from the general log and replayed by
# mariadb-slap at the same concurrency, with its Redis commands priced by PING. Each check types another household
# (bench/duplicate_check.lua). The matching keys are seeded filled, so the start-up backfill has
# nothing to do and no rescan runs during the measurement.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
households=${HOUSEHOLDS:-5000}
seed=$(mktemp)
trap 'rm -f "$seed"' EXIT
# Surname, its normalised form and its code, in the order the Lua script walks them.
cat >"$seed" <<SQL
CREATE TEMPORARY TABLE bench_names (i INT PRIMARY KEY, name VARCHAR(32), norm VARCHAR(32), code CHAR(4));
INSERT INTO bench_names VALUES (0,'Nguyen','nguyen','N250'),(1,'Garcia','garcia','G620'),(2,'Smith','smith','S530'),
  (3,'Okafor','okafor','O216'),(4,'Kowalski','kowalski','K420'),(5,'Tremblay','tremblay','T651'),
  (6,'Singh','singh','S520'),(7,'Haddad','haddad','H330'),(8,'Rossi','rossi','R200'),(9,'Moreau','moreau','M600');
INSERT INTO family (id, fbID, LastName, Address, Adults, Children, lastNameNormalized, lastNameSoundex, addressNormalized)
  SELECT s.seq, :fb, n.name,
         IF(s.seq <= 30, '1 Shelter Way', CONCAT(s.seq % 250 + 1, ' Main Street')), 2, s.seq % 3, n.norm, n.code,
         IF(s.seq <= 30, '1 shelter way', CONCAT(s.seq % 250 + 1, ' main st'))
  FROM seq_1_to_$households s JOIN bench_names n ON n.i = s.seq % 10;
INSERT INTO members (FamilyID, FirstName, firstNameNormalized)
  SELECT s.seq, CONCAT(ELT(s.seq % 8 + 1, 'Ana','Luis','Mai','Ada','Omar','Lena','Ravi','Zoe'), s.seq % 25),
         CONCAT(ELT(s.seq % 8 + 1, 'ana','luis','mai','ada','omar','lena','ravi','zoe'), s.seq % 25)
  FROM seq_1_to_$households s;
INSERT INTO members (FamilyID, FirstName, firstNameNormalized)
  SELECT s.seq, CONCAT(ELT((s.seq + 5) % 8 + 1, 'Ana','Luis','Mai','Ada','Omar','Lena','Ravi','Zoe'), s.seq % 25),
         CONCAT(ELT((s.seq + 5) % 8 + 1, 'ana','luis','mai','ada','omar','lena','ravi','zoe'), s.seq % 25)
  FROM seq_1_to_$households s;
SQL
REPLAY=${REPLAY:-load} SEED_SQL=$seed WRK_SCRIPT=$root/bench/duplicate_check.lua ROUTE=/api/:fb/duplicates/counts ROUTE_STATUS=200 \
  "$root/bench/tenant_route.sh"
