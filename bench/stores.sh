# Sourced by the bench scripts (after `cd "$root"`): local services unless the environment already
# names a database and a Redis node, the two stores' host and ports, and sql/rcli to reach them.
# bench_server_bin sets server_bin (SERVER_BIN, or the release build, made unless SKIP_BUILD),
# bench_server_log server_log (the server's log file of this run).
if [[ -z ${OSTREVAN_DB_URL:-} || -z ${redisAddr:-} ]]; then
  scripts/services start >/dev/null
  # shellcheck disable=SC1091
  source .state/services.env
fi
redis_host=${redisAddr%:*}
redis_port=${redisAddr##*:}
db_port=${OSTREVAN_DB_URL##*:}
db_port=${db_port%)}
sql() { mariadb -h127.0.0.1 -P"$db_port" -u"$OSTREVAN_DB_USER" -p"$OSTREVAN_DB_PASS" "$@"; }
rcli() { redis-cli -h "$redis_host" -p "$redis_port" "$@"; }

bench_server_bin() {
  server_bin=${SERVER_BIN:-$root/build-release/src/foodbank-server}
  [[ -z ${SKIP_BUILD:-}${SERVER_BIN:-} ]] || return 0
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DRUNNING_IN_DEV=false -DFB_BUILD_TESTS=OFF >/dev/null
  ninja -C build-release -j "${JOBS:-3}" foodbank-server >/dev/null
}

# bench_server_log: the file this run's server writes its log to, named after the bench and its
# process id so that benches run side by side never write one file; kept after the run.
bench_server_log() {
  server_log="${TMPDIR:-/tmp}/bench-$(basename "$0" .sh)-$$.server.log"
  : >"$server_log"
}

# bench_fresh_schema SCHEMA: the schema dropped and made again from db/schema/, and one active
# account `bench` whose password ($password) is new each run.
bench_fresh_schema() {
  password="Bench-Pass1-$RANDOM"
  local hash
  hash=$(python3 -W ignore -c 'import crypt,sys; print(crypt.crypt(sys.argv[1], crypt.mksalt(crypt.METHOD_BLOWFISH)))' "$password")
  sql -e "DROP DATABASE IF EXISTS $1; CREATE DATABASE $1"
  local f
  for f in db/schema/*.sql; do sql "$1" <"$f"; done
  sql "$1" -e "INSERT INTO volunteer (FirstName, LastName, username, passwordHash, email, isActive) VALUES ('Bench', 'User', 'bench', '$hash', 'bench@example.org', 1)"
}

# bench_tenant SCHEMA FB: food bank FB with one permission group (id 1) that the bench account
# belongs to. bench_allow_all SCHEMA FB, once a server's start-up has written the permission types:
# the group allowed every one of them.
bench_tenant() {
  sql "$1" <<SQL
INSERT INTO foodbank (id, Name, Address, City, PostalCode, email, active) VALUES ($2, 'Bench', '1 Main St', 'Town', 'A1A', 'fb@example.org', 1);
INSERT INTO permissionGroups (id, foodbankID, name, description) VALUES (1, $2, 'Everything', '');
INSERT INTO volunteer_foodbanks (volunteerID, foodbankID, aproved, pending, permissionGroup) SELECT id, $2, 1, 0, 1 FROM volunteer;
SQL
}
# bench_items SCHEMA FB N: N items of one group in FB's catalogue, each with two barcodes, so that
# the signed-in GET /api/:fb/items answers about 460 bytes an item (2,700 items: 1.2 MiB).
bench_items() {
  {
    echo "INSERT INTO itemGroups (id, fbID, Name) VALUES (1, $2, 'Bench group');"
    local i
    for i in $(seq 1 "$3"); do
      echo "INSERT INTO items (id, fbID, name, currentInventory, autoTrackInventory) VALUES ($i, $2, 'Item number $i of the bench catalogue', 10, 1);"
      echo "INSERT INTO item_barcodes (item_id, barcode) VALUES ($i, 'A$i'), ($i, 'B$i');"
      echo "INSERT INTO item_itemGroups_JoinTable (itemID, itemGroupID) VALUES ($i, 1);"
    done
  } | sql "$1"
}
bench_allow_all() {
  sql "$1" -e "INSERT IGNORE INTO permissions (permissionType, value, foodbankID, groupID) SELECT id, 2, $2, 1 FROM permissionTypes"
}

# bench_stop_server: the server that bench_start_server (or the bench's own start) put in `server`
# stopped and waited for; nothing when none runs.
bench_stop_server() {
  if [[ -n ${server:-} ]]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    server=
  fi
}

# bench_start_server DIR PORT SCHEMA [NAME=VALUE ...]: server_bin started in DIR (its log, errors
# only, in the file bench_server_log named, else DIR/server.log) on PORT, its internal listener on
# PORT + 1 and the internal API on PORT + 19, over SCHEMA and the Redis database bench_db, the
# global limit far above any load, with the extra settings given (which win over these, LOG_LEVEL
# among them); sets server to its pid and returns once it answers (10 s at most).
bench_start_server() {
  local dir=$1 port=$2 schema=$3 _
  shift 3
  ln -sfn "$root/templates" "$dir/templates"
  (cd "$dir" && exec env OSTREVAN_DB_SCHEMA="$schema" OSTREVAN_READ_DB_SCHEMA="$schema" OstrevanListenAddr=":$port" \
    OstrevanInternalListenAddr="127.0.0.1:$((port + 1))" CPP_INTERNAL_API_ADDR="127.0.0.1:$((port + 19))" \
    LOG_TO_CONSOLE_ONLY=true LOG_LEVEL=ERROR redisDB="${bench_db:-14}" OstrevanGlobalRPM=1000000000 \
    OstrevanGlobalBuffer=1000000000 "$@" "$server_bin" >>"${server_log:-$dir/server.log}" 2>&1) &
  server=$!
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/healthCheck" && break
    sleep 0.1
  done
}

# bench_login PORT: a session token of the bench account.
bench_login() {
  curl -s -u "bench:$password" "http://127.0.0.1:$1/api/login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])'
}
