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
