#!/usr/bin/env bash
# Fills a fresh schema the way a deployment looks after a few years, by SQL alone (the Sequence
# engine's seq_1_to_N and INSERT ... SELECT; no row-by-row client loop):
#
#   bench/scale/seed.sh [SIZE] [SCHEMA]        SIZE S (default) or 10S; SCHEMA foodbank_scale
#
# At 10S: food bank L (id 1) with 100,000 households (about 250,000 members), 5,000 items with
# barcodes, categories and lots, 1,000,000 stock log rows (a tenth on item 1), 500,000 checkouts
# over two years with 1,000,000 lines, 50,000 appointments (100 a day), 2,000 volunteers with
# 20,000 shifts and 40,000 sign-ups, 2,000 donors with 50,000 donations, 50,000 online orders and
# 200,000 audit rows; 50 other food banks (ids 4-53) of 1,000 households each. S is a tenth of
# all that. Food bank B (id 2, 100 households) and the shelter (id 3, 1,000 look-alike
# households: one last name, one address, one member first name, with their stored pairs) are the
# same at both sizes.
#
# The bench account (`bench`, bench_fresh_schema) is an approved member of L, B and the shelter
# in permission group 1, 2 and 3 (bench/scale/run.sh gives it a new password each run). Grant the
# groups every permission once a server's start-up has written the permission types (run.sh does).
#
# Stores: the local services of this checkout (FB_SERVICES_PORT_OFFSET), or the ones the
# environment names (OSTREVAN_DB_URL, OSTREVAN_DB_USER, OSTREVAN_DB_PASS, redisAddr: source
# another checkout's .state/services.env to seed its services).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
size=${1:-${SIZE:-S}}
schema=${2:-${SCALE_SCHEMA:-foodbank_scale}}
case $size in
  S) f=1 ;;
  10S) f=10 ;;
  *) echo "size must be S or 10S" >&2; exit 2 ;;
esac
# shellcheck source=bench/stores.sh
source "$root/bench/stores.sh"

started=$(date +%s)
step() { echo "$(($(date +%s) - started))s $*" >&2; }

bench_fresh_schema "$schema"
step "schema made"

# The point history's food bank column, when this schema has one (filled like the orders' own).
ph_fb_col=$(sql -N "$schema" -e "SELECT column_name FROM information_schema.columns WHERE table_schema = DATABASE()
  AND table_name = 'pointHistory' AND column_name IN ('fbID', 'foodbankID', 'foodbank_id', 'fb_id') LIMIT 1")

# Names: synthetic last names of letters only (their duplicate keys computed as the server does:
# lower case, Soundex) and a list of first names.
names_sql=$(python3 - <<'PY'
import itertools
a = ["Bar", "Cal", "Dun", "Fer", "Gal", "Har", "Kel", "Lan", "Mor", "Nor", "Pel", "Ros", "Sal", "Tor", "Val", "Wes",
     "Ash", "Bel", "Cor", "Dal"]
b = ["ton", "son", "ley", "man", "wood", "field", "ford", "well", "by", "ridge", "dale", "more", "worth", "ham",
     "stone", "brook", "wick", "croft", "ings", "ard", "ett", "ow", "ay", "en", "er", "is", "ot", "um", "ak", "ix",
     "ins", "ells", "ards", "ock", "age", "ine", "ope", "ure", "elt", "ask", "ent", "ond", "erd", "ust", "ird", "ax",
     "olm", "ark", "ilt", "oft"]
def digit(c):
    for k, v in {"bfpv": 1, "cgjkqsxz": 2, "dt": 3, "l": 4, "mn": 5, "r": 6}.items():
        if c in k:
            return v
    return 0
def soundex(n):
    l = n.lower(); code = l[0].upper(); prev = digit(l[0])
    for c in l[1:]:
        if len(code) >= 4:
            break
        d = digit(c)
        if d == 0:
            if c not in "hw":
                prev = 0
            continue
        if d != prev:
            code += str(d)
        prev = d
    return (code + "000")[:4]
rows = [(x + y) for x, y in itertools.product(a, b)]
print("INSERT INTO seed_last_names (n, name, norm, sx) VALUES " +
      ",".join(f"({i},'{r}','{r.lower()}','{soundex(r)}')" for i, r in enumerate(rows)) + ";")
firsts = ["Ada", "Ben", "Cara", "Dev", "Elena", "Farid", "Grace", "Hugo", "Ines", "Jamal", "Kira", "Liam", "Maya",
          "Noor", "Omar", "Priya", "Quinn", "Rosa", "Sam", "Tariq", "Uma", "Victor", "Wen", "Ximena", "Yusuf", "Zoe",
          "Amara", "Bruno", "Chloe", "Diego"]
print("INSERT INTO seed_first_names (n, name, norm) VALUES " +
      ",".join(f"({i},'{r}','{r.lower()}')" for i, r in enumerate(firsts)) + ";")
streets = [("Maple", "Street", "st"), ("Oak", "Avenue", "ave"), ("Cedar", "Road", "rd"), ("Pine", "Drive", "dr"),
           ("Elm", "Lane", "ln"), ("Birch", "Boulevard", "blvd"), ("Willow", "Court", "ct"), ("Spruce", "Place", "pl"),
           ("King", "Street", "st"), ("Queen", "Street", "st"), ("Victoria", "Avenue", "ave"), ("Park", "Road", "rd")]
print("INSERT INTO seed_streets (n, name, suffix, abbr) VALUES " +
      ",".join(f"({i},'{s}','{x}','{y}')" for i, (s, x, y) in enumerate(streets)) + ";")
PY
)

# The per-food-bank sizes and the first id of each range (ranges are contiguous per food bank, so
# a row's parent is computed, not looked up).
sql "$schema" <<SQL
CREATE TABLE seed_last_names (n INT PRIMARY KEY, name VARCHAR(64), norm VARCHAR(64), sx CHAR(4));
CREATE TABLE seed_first_names (n INT PRIMARY KEY, name VARCHAR(64), norm VARCHAR(64));
CREATE TABLE seed_streets (n INT PRIMARY KEY, name VARCHAR(64), suffix VARCHAR(64), abbr VARCHAR(16));
$names_sql
CREATE TABLE seed_fb (
  fb BIGINT PRIMARY KEY, kind CHAR(1), tz VARCHAR(64),
  nfam INT, nitem INT, nstock INT, norder INT, nappt INT, nvol INT, nshift INT, nsignup INT, ndonor INT,
  ndonation INT, nonline INT, naudit INT,
  fam0 BIGINT, item0 BIGINT, order0 BIGINT, vol0 BIGINT, shift0 BIGINT, donor0 BIGINT, online0 BIGINT);
INSERT INTO seed_fb (fb, kind, tz, nfam, nitem, nstock, norder, nappt, nvol, nshift, nsignup, ndonor, ndonation, nonline, naudit) VALUES
  (1, 'L', 'America/Toronto', 10000 * $f, 500 * $f, 100000 * $f, 50000 * $f, 5000 * $f, 200 * $f, 2000 * $f, 4000 * $f,
   200 * $f, 5000 * $f, 5000 * $f, 20000 * $f),
  (2, 'B', 'America/Vancouver', 100, 50, 500, 1000, 100, 20, 50, 100, 20, 200, 100, 500),
  (3, 'H', 'America/Toronto', 1000, 20, 100, 100, 0, 5, 10, 10, 5, 10, 10, 100);
INSERT INTO seed_fb (fb, kind, tz, nfam, nitem, nstock, norder, nappt, nvol, nshift, nsignup, ndonor, ndonation, nonline, naudit)
  SELECT 3 + seq, 'O', 'America/Toronto', 100 * $f, 100, 1000 * $f, 500 * $f, 50 * $f, 10, 100, 200, 10, 100 * $f, 50 * $f,
    200 * $f FROM seq_1_to_50;
UPDATE seed_fb s JOIN (SELECT fb,
    COALESCE(SUM(nfam) OVER w, 0) AS fam0, COALESCE(SUM(nitem) OVER w, 0) AS item0,
    COALESCE(SUM(norder) OVER w, 0) AS order0, COALESCE(SUM(nvol) OVER w, 0) + 1 AS vol0,
    COALESCE(SUM(nshift) OVER w, 0) AS shift0, COALESCE(SUM(ndonor) OVER w, 0) AS donor0,
    COALESCE(SUM(nonline) OVER w, 0) AS online0
  FROM seed_fb WINDOW w AS (ORDER BY fb ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING)) o ON o.fb = s.fb
  SET s.fam0 = o.fam0, s.item0 = o.item0, s.order0 = o.order0, s.vol0 = o.vol0, s.shift0 = o.shift0,
    s.donor0 = o.donor0, s.online0 = o.online0;
SET @now = UNIX_TIMESTAMP();
SET @two_years = 2 * 365 * 86400;
CREATE TABLE seed_now (now BIGINT);
INSERT INTO seed_now VALUES (@now);

INSERT INTO foodbank (id, Name, Address, City, PostalCode, email, active, timezone)
  SELECT fb, CASE kind WHEN 'L' THEN 'Large Food Bank' WHEN 'B' THEN 'Small Food Bank' WHEN 'H' THEN 'Shelter Pantry'
    ELSE CONCAT('Food Bank ', fb) END, CONCAT(fb, ' Main Street'), 'Town', 'A1A 1A1', CONCAT('fb', fb, '@example.org'), 1, tz
  FROM seed_fb;
INSERT INTO permissionGroups (id, foodbankID, name, description) SELECT fb, fb, 'Everything', '' FROM seed_fb WHERE fb <= 3;
INSERT INTO volunteer_foodbanks (volunteerID, foodbankID, aproved, pending, permissionGroup)
  SELECT v.id, s.fb, 1, 0, s.fb FROM volunteer v JOIN seed_fb s ON s.fb <= 3 WHERE v.username = 'bench';
SQL
step "food banks"

# Households: names from the lists, every household its duplicate keys; 1 in 100 deleted, every
# other one an external id. The shelter's households all look alike.
sql "$schema" <<SQL
SET @now = (SELECT now FROM seed_now), @two_years = 2 * 365 * 86400;
INSERT INTO family (id, fbID, LastName, Address, Adults, Children, Infants, PointsAvailable, MonthlyPoints,
    lastPointRefresh, lastResetPeriod, refreshDay, onlineOrdersEnabled, external_id, deleted_at, OtherInfo,
    lastNameNormalized, lastNameSoundex, addressNormalized)
  SELECT s.fam0 + q.seq, s.fb,
    IF(s.kind = 'H', 'Shelter', ln.name),
    IF(s.kind = 'H', '100 Harbour Street', CONCAT(q.seq, ' ', st.name, ' ', st.suffix)),
    1 + q.seq % 2, q.seq % 3, IF(q.seq % 7 = 0, 1, 0), 40 + q.seq % 60, 100, @now - 86400 * (q.seq % 30),
    DATE_FORMAT(UTC_DATE(), '%Y%m01') + 0, 1 + q.seq % 28, q.seq % 5 = 0,
    IF(q.seq % 2 = 0, CONCAT('HH-', s.fb, '-', q.seq), NULL),
    IF(q.seq % 100 = 99 AND s.kind <> 'H', @now - 86400 * (q.seq % 300), NULL), '',
    IF(s.kind = 'H', 'shelter', ln.norm), IF(s.kind = 'H', 'S436', ln.sx),
    IF(s.kind = 'H', '100 harbour st', CONCAT(q.seq, ' ', LOWER(st.name), ' ', st.abbr))
  FROM seed_fb s JOIN seq_1_to_100000 q ON q.seq <= s.nfam
  JOIN seed_last_names ln ON ln.n = (q.seq * 7 + s.fb) % 1000
  JOIN seed_streets st ON st.n = q.seq % 12;
-- The first member of household f has id f (the checkouts name it); 0-3 more follow.
INSERT INTO members (id, FirstName, FamilyID, email, external_id, date_of_birth, firstNameNormalized)
  SELECT f.id, fn.name, f.id, IF(f.id % 3 = 0, CONCAT('client', f.id, '@example.org'), ''),
    IF(f.id % 10 < 3, CONCAT('M-', f.id), NULL), DATE_SUB(UTC_DATE(), INTERVAL 20 + f.id % 50 YEAR), fn.norm
  FROM family f JOIN seed_first_names fn ON fn.n = IF(f.fbID = 3, 0, f.id % 30);
INSERT INTO members (FirstName, FamilyID, external_id, date_of_birth, firstNameNormalized)
  SELECT fn.name, f.id, IF(f.id % 10 < 3, CONCAT('M-', f.id, '-', q.seq), NULL),
    DATE_SUB(UTC_DATE(), INTERVAL 1 + (f.id + q.seq) % 70 YEAR), fn.norm
  FROM family f JOIN seq_1_to_3 q ON q.seq <= f.id % 4 AND f.fbID <> 3
  JOIN seed_first_names fn ON fn.n = (f.id + q.seq * 11) % 30;
SQL
step "households and members"

# Duplicate pairs as the server stores them: in L, B and the others every 50th household has a
# look-alike in the next one (the same last name and address, their first member's name differs);
# the shelter's households pair with each other where their sizes differ by one at most (the
# address is too common to count, so the last name, the first name and the size make the match).
sql "$schema" <<SQL
UPDATE family f JOIN family g ON g.id = f.id - 1 AND g.fbID = f.fbID
  SET f.LastName = g.LastName, f.Address = g.Address, f.lastNameNormalized = g.lastNameNormalized,
    f.lastNameSoundex = g.lastNameSoundex, f.addressNormalized = g.addressNormalized
  WHERE f.fbID <> 3 AND f.id % 50 = 1 AND g.deleted_at IS NULL AND f.deleted_at IS NULL;
INSERT INTO family_duplicate_candidates (fbID, familyA, familyB, score, matchedRules)
  SELECT f.fbID, f.id - 1, f.id, 100, '["address_exact","last_name_exact"]'
  FROM family f JOIN family g ON g.id = f.id - 1 AND g.fbID = f.fbID AND g.deleted_at IS NULL
  WHERE f.fbID <> 3 AND f.id % 50 = 1 AND f.deleted_at IS NULL;
INSERT INTO family_duplicate_candidates (fbID, familyA, familyB, score, matchedRules)
  SELECT 3, a.id, b.id, 5, '["family_size","last_name_exact","member_first_names:1"]'
  FROM family a JOIN family b ON b.fbID = 3 AND b.id > a.id AND ABS(a.FamilySize - b.FamilySize) <= 1
  WHERE a.fbID = 3;
SQL
step "duplicate pairs"

# Groups and tags of households.
sql "$schema" <<SQL
INSERT INTO family_groups (foodbankID, name, description, onlineOrders)
  SELECT s.fb, CONCAT('Group ', q.seq), '', q.seq = 1 FROM seed_fb s JOIN seq_1_to_5 q;
INSERT INTO familyGroupJoin (familyID, groupID)
  SELECT f.id, g.id FROM family f JOIN family_groups g ON g.foodbankID = f.fbID AND g.name = CONCAT('Group ', 1 + f.id % 5)
  WHERE f.id % 3 = 0;
INSERT INTO tags (foodbankID, entityType, name, color, showInFamilyTable, showOnCartSelect)
  SELECT s.fb, e.t, CONCAT(e.t, ' tag ', q.seq), '#336699', 1, 1
  FROM seed_fb s JOIN seq_1_to_3 q JOIN (SELECT 'family' AS t UNION ALL SELECT 'order') e;
INSERT INTO tag_instances (tagID, entityID, origin)
  SELECT t.id, f.id, 0 FROM family f JOIN tags t ON t.foodbankID = f.fbID AND t.entityType = 'family'
    AND t.name = CONCAT('family tag ', 1 + f.id % 3)
  WHERE f.id % 10 = 0;
SQL
step "groups and tags"

# Items with barcodes (one in ten a second one), categories, a monthly limit on a few, two lots
# each; the stock log (a tenth on each food bank's first item; 3 in 10 on a lot).
sql "$schema" <<SQL
SET @now = (SELECT now FROM seed_now), @two_years = 2 * 365 * 86400;
INSERT INTO items (id, fbID, name, pointValue, currentInventory, autoTrackInventory, weightKG, capacity, availableOnline,
    reorder_threshold)
  SELECT s.item0 + q.seq, s.fb, CONCAT('Item ', q.seq, ' ', ELT(1 + q.seq % 6, 'beans', 'rice', 'pasta', 'soup', 'milk', 'apples')),
    1 + q.seq % 5, 100 + q.seq % 900, 1, 0.2 + (q.seq % 20) / 10, 0, q.seq % 2, IF(q.seq % 4 = 0, 20, NULL)
  FROM seed_fb s JOIN seq_1_to_5000 q ON q.seq <= s.nitem;
INSERT INTO item_barcodes (item_id, barcode)
  SELECT i.id, CONCAT('0', LPAD(i.id, 11, '0')) FROM items i;
INSERT INTO item_barcodes (item_id, barcode)
  SELECT i.id, CONCAT('9', LPAD(i.id, 11, '0')) FROM items i WHERE i.id % 10 = 0;
INSERT INTO itemGroups (fbID, Name, Description)
  SELECT s.fb, ELT(q.seq, 'Canned', 'Dry goods', 'Dairy', 'Produce', 'Frozen', 'Hygiene', 'Baby', 'Bakery'), ''
  FROM seed_fb s JOIN seq_1_to_8 q;
INSERT INTO item_itemGroups_JoinTable (itemID, itemGroupID)
  SELECT i.id, g.id FROM items i
  JOIN (SELECT id, fbID, ROW_NUMBER() OVER (PARTITION BY fbID ORDER BY id) - 1 AS k FROM itemGroups) g
    ON g.fbID = i.fbID AND g.k = i.id % 8
  WHERE i.id % 9 <> 0;
INSERT INTO SpecialItems (itemID, MaxPerMonth) SELECT id, 2 FROM items WHERE id % 25 = 0;
INSERT INTO inventory (id, location, expire_date, qty, itemID, FoodBankID)
  SELECT 2 * (i.id - 1) + q.seq, ELT(q.seq, 'Shelf A', 'Back room'), @now + 86400 * (i.id % 200), 10 + i.id % 90, i.id, i.fbID
  FROM items i JOIN seq_1_to_2 q;
INSERT INTO inventory_transactions (foodbank_id, item_id, location_id, change_amount, new_total, volunteer_id, created_at,
    transaction_type, reference_id)
  SELECT s.fb, @item := s.item0 + IF(q.seq % 10 = 0, 1, 1 + (q.seq * 31) % s.nitem),
    IF(q.seq % 10 < 3, 2 * (@item - 1) + 1 + q.seq % 2, NULL),
    IF(q.seq % 3 = 0, -(1 + q.seq % 5), 1 + q.seq % 20), q.seq % 500, 0,
    FROM_UNIXTIME(@now - @two_years + FLOOR(q.seq * (@two_years / s.nstock))),
    ELT(1 + q.seq % 4, 'checkout', 'donation', 'adjustment', 'transfer'), NULL
  FROM seed_fb s JOIN seq_1_to_1000000 q ON q.seq <= s.nstock;
SQL
step "items and stock log"

# Volunteers (accounts, members of their food bank) with shifts over two years and sign-ups.
sql "$schema" <<SQL
SET @now = (SELECT now FROM seed_now), @two_years = 2 * 365 * 86400;
INSERT INTO volunteer (id, FirstName, LastName, username, passwordHash, email, isActive)
  SELECT s.vol0 + q.seq, fn.name, ln.name, CONCAT('vol', s.fb, '-', q.seq), '', CONCAT('vol', s.fb, '-', q.seq, '@example.org'), 1
  FROM seed_fb s JOIN seq_1_to_2000 q ON q.seq <= s.nvol
  JOIN seed_first_names fn ON fn.n = q.seq % 30 JOIN seed_last_names ln ON ln.n = (q.seq * 13) % 1000;
INSERT INTO permissionGroups (foodbankID, name, description) SELECT fb, 'Volunteers', '' FROM seed_fb;
INSERT INTO volunteer_foodbanks (volunteerID, foodbankID, aproved, pending, permissionGroup)
  SELECT s.vol0 + q.seq, s.fb, 1, 0, g.id FROM seed_fb s JOIN seq_1_to_2000 q ON q.seq <= s.nvol
  JOIN permissionGroups g ON g.foodbankID = s.fb AND g.name = 'Volunteers';
INSERT INTO shifts (id, maxVolunteers, minVolunteers, startUnix, endUnix, foodbankID, role)
  SELECT s.shift0 + q.seq, 4, 1, @start := (@now - @two_years + 86400 * 60) DIV 3600 * 3600 + FLOOR(q.seq * (@two_years / s.nshift)) DIV 3600 * 3600,
    @start + 3 * 3600, s.fb, ELT(1 + q.seq % 3, 'Sorting', 'Front desk', 'Driver')
  FROM seed_fb s JOIN seq_1_to_20000 q ON q.seq <= s.nshift;
INSERT IGNORE INTO volunteer_shifts (idvolunteer, idshift, minutes_volunteered)
  SELECT s.vol0 + (q.seq * 7) % s.nvol, s.shift0 + 1 + (q.seq - 1) % s.nshift, IF(q.seq % 2 = 0, 180, NULL)
  FROM seed_fb s JOIN seq_1_to_40000 q ON q.seq <= s.nsignup;
SQL
step "volunteers and shifts"

# Checkouts over two years: one every few minutes at L, each by the household's first member, two
# lines each; the point history's food bank column filled when there is one.
ph_fb_insert=""
ph_fb_select=""
if [[ -n $ph_fb_col ]]; then
  ph_fb_insert=", $ph_fb_col"
  ph_fb_select=", s.fb"
fi
sql "$schema" <<SQL
SET @now = (SELECT now FROM seed_now), @two_years = 2 * 365 * 86400;
INSERT INTO pointHistory (id, familyID, time, pointsSpent, pointsBefore, pointsAfter, bagsOfFood, memberID, volunteerID,
    orderType, cartCreatedTime, firstItemAddedTime, cartUUID, fulfillment$ph_fb_insert)
  SELECT s.order0 + q.seq, @fam := s.fam0 + 1 + (q.seq * 7919) % s.nfam,
    @t := @now - @two_years + FLOOR(q.seq * (@two_years / s.norder)),
    @spent := 5 + q.seq % 20, 100, 100 - @spent, 1 + q.seq % 3, @fam, s.vol0 + q.seq % s.nvol, 0, @t - 600, @t - 540,
    CONCAT('cart-', s.fb, '-', q.seq), IF(q.seq % 10 = 0, 'delivery', 'pickup')$ph_fb_select
  FROM seed_fb s JOIN seq_1_to_500000 q ON q.seq <= s.norder;
INSERT INTO transaction_history (itemID, pointHistoryID, qty)
  SELECT s.item0 + 1 + (q.seq * 13 + k.seq * 7) % s.nitem, s.order0 + q.seq, 1 + (q.seq + k.seq) % 3
  FROM seed_fb s JOIN seq_1_to_500000 q ON q.seq <= s.norder JOIN seq_1_to_2 k;
SQL
step "checkouts"

# Appointments (L: 100 a day at 10S), the last a month ahead, and online orders of the last year.
sql "$schema" <<SQL
SET @now = (SELECT now FROM seed_now), @two_years = 2 * 365 * 86400;
INSERT INTO appointment_types (foodbankID, name, code_prefix, kind, duration_minutes, max_overlap, created_at, updated_at)
  SELECT fb, 'Pickup', 'P', 'pickup', 15, 100, UTC_TIMESTAMP(), UTC_TIMESTAMP() FROM seed_fb;
INSERT INTO appointments (foodbankID, appointment_type_id, memberID, familyID, scheduled_at, end_at, local_date, status,
    booking_source, day_code, created_at, updated_at)
  SELECT s.fb, t.id, @fam := s.fam0 + 1 + (q.seq * 104729) % s.nfam, @fam,
    @at := TIMESTAMPADD(MINUTE, 14 * 60 + (q.seq % @perday) * 3,
      TIMESTAMPADD(DAY, CAST(q.seq DIV @perday AS SIGNED) - CAST(s.nappt DIV @perday AS SIGNED) + 30, UTC_DATE())),
    TIMESTAMPADD(MINUTE, 15, @at), DATE(@at),
    IF(DATE(@at) < UTC_DATE(), ELT(1 + q.seq % 4, 'completed', 'completed', 'no_show', 'cancelled'), 'scheduled'),
    'staff', CONCAT('P', LPAD(q.seq % @perday + 1, 3, '0')), UTC_TIMESTAMP(), UTC_TIMESTAMP()
  FROM seed_fb s JOIN (SELECT @perday := 10 * $f) p JOIN appointment_types t ON t.foodbankID = s.fb
  JOIN seq_1_to_50000 q ON q.seq <= s.nappt;
-- The year's online orders were handed over (status 6, done, as the server stamps done_at); the
-- last 20 are still open (shopping, submitted or packing), the carts and packing lists of today.
INSERT INTO online_orders (cart_guid, foodbankID, familyID, memberID, status, fulfillment, points_at_submit, submitted_at,
    done_at, pointHistoryID, created_at, updated_at)
  SELECT CONCAT('online-', s.fb, '-', q.seq), s.fb, @fam := s.fam0 + 1 + (q.seq * 15485863) % s.nfam, @fam,
    IF(q.seq > s.nonline - 20, q.seq % 3, 6), 'pickup', 50,
    @at := FROM_UNIXTIME(@now - 365 * 86400 + FLOOR(q.seq * (365 * 86400 / s.nonline))),
    IF(q.seq > s.nonline - 20, NULL, @at), NULL, @at, @at
  FROM seed_fb s JOIN seq_1_to_50000 q ON q.seq <= s.nonline;
INSERT INTO online_order_items (online_order_id, itemID, qty, point_value_at_submit, name_at_submit)
  SELECT o.id, s.item0 + 1 + (o.id * 17 + k.seq) % s.nitem, 1 + k.seq, 1, CONCAT('Item ', k.seq)
  FROM online_orders o JOIN seed_fb s ON s.fb = o.foodbankID JOIN seq_1_to_2 k;
SQL
step "appointments and online orders"

# Donors and donations, and the audit log (some rows without a food bank).
sql "$schema" <<SQL
SET @now = (SELECT now FROM seed_now), @two_years = 2 * 365 * 86400;
INSERT INTO donars (id, name, foodbankID, email, donor_type)
  SELECT s.donor0 + q.seq, CONCAT(ln.name, ' ', ELT(1 + q.seq % 3, 'Family', 'Grocers', 'Farm')), s.fb,
    CONCAT('donor', s.fb, '-', q.seq, '@example.org'), IF(q.seq % 3 = 0, 'INDIVIDUAL', 'BUSINESS')
  FROM seed_fb s JOIN seq_1_to_2000 q ON q.seq <= s.ndonor JOIN seed_last_names ln ON ln.n = (q.seq * 3) % 1000;
INSERT INTO donationCatagory (name, foodbankID)
  SELECT ELT(q.seq, 'Food drive', 'Grocery rescue', 'Farm', 'Cash', 'Corporate', 'Church', 'School', 'Other'), s.fb
  FROM seed_fb s JOIN seq_1_to_8 q;
INSERT INTO donations (unixTime, donarID, foodbankID, donationType, notes, weightKG, dollarValue)
  SELECT @now - @two_years + FLOOR(q.seq * (@two_years / s.ndonation)), s.donor0 + 1 + (q.seq * 37) % s.ndonor, s.fb,
    c.id, '', 1 + q.seq % 200, IF(q.seq % 4 = 0, 25 + q.seq % 500, NULL)
  FROM seed_fb s JOIN seq_1_to_50000 q ON q.seq <= s.ndonation
  JOIN (SELECT id, foodbankID, ROW_NUMBER() OVER (PARTITION BY foodbankID ORDER BY id) - 1 AS k FROM donationCatagory) c
    ON c.foodbankID = s.fb AND c.k = q.seq % 8;
INSERT INTO auditLog (message, volunteerID, foodbankID, unixTime, actionType, ipAddress)
  SELECT CONCAT('Updated household ', s.fam0 + 1 + q.seq % s.nfam), s.vol0 + q.seq % s.nvol, s.fb,
    @now - @two_years + FLOOR(q.seq * (@two_years / s.naudit)),
    ELT(1 + q.seq % 4, 'family.update', 'inventory.adjust', 'shift.signup', 'donation.create'), '127.0.0.1'
  FROM seed_fb s JOIN seq_1_to_200000 q ON q.seq <= s.naudit;
INSERT INTO auditLog (message, volunteerID, foodbankID, unixTime, actionType, ipAddress)
  SELECT 'Signed in', 1 + q.seq % 100, NULL, @now - q.seq * 60, 'login', '127.0.0.1' FROM seq_1_to_1000 q;
SQL
step "donations and audit log"

sql "$schema" -e "DROP TABLE seed_last_names, seed_first_names, seed_streets, seed_now; ANALYZE TABLE family, members,
  pointHistory, transaction_history, inventory_transactions, items, appointments, online_orders, donations, auditLog,
  family_duplicate_candidates, shifts, volunteer_shifts, tag_instances" >/dev/null
step "done: $schema at $size${ph_fb_col:+ (point history food bank column $ph_fb_col filled)}"
sql -N "$schema" -e "SELECT 'households', COUNT(*) FROM family UNION ALL SELECT 'members', COUNT(*) FROM members
  UNION ALL SELECT 'checkouts', COUNT(*) FROM pointHistory UNION ALL SELECT 'lines', COUNT(*) FROM transaction_history
  UNION ALL SELECT 'stock log', COUNT(*) FROM inventory_transactions UNION ALL SELECT 'duplicate pairs', COUNT(*)
  FROM family_duplicate_candidates" >&2
