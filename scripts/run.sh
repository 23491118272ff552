#!/usr/bin/env bash
# Builds the service, installs it into ./run and runs it in the foreground (fresh Debian 12).
# When "ServiceConfig" names no database, a private PostgreSQL cluster is made for it (in
# run/pgdata, or below /var/tmp when the postgres user cannot reach run/) with its role,
# database and schema, and the database part is written into "ServiceConfig" before the first
# start; folders for settings kept on disk and for downloads are made and named the same way.
# Ctrl-C stops the service and then the cluster. Reruns reuse everything.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
run="$root/run"
build="$root/build-run"

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMAR_BENCH=OFF >/dev/null
cmake --build "$build" --target velmar_db_service
cmake --install "$build" --prefix "$run" >/dev/null

bin="$run/bin"
storage="$bin/storage"
config="$storage/ServiceConfig-ServiceConfig.json"
pgenv="$run/pg.env"
mkdir -p "$storage"
chmod 700 "$storage"

# The log goes to run/velmar_db_service.logs: a relative folder is taken from the executable's.
[ -f "$bin/velmar_db_service.log_settings.json" ] ||
  echo '{"LogFolderPath":"..","LoggingLevel":2}' >"$bin/velmar_db_service.log_settings.json"

pgbin="$(pg_config --bindir)"
as_pg=()
[ "$(id -u)" -eq 0 ] && as_pg=(runuser -u postgres --)

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

config_names_database() {
  [ -f "$config" ] && python3 - "$config" <<'PY'
import json, sys
value = json.load(open(sys.argv[1])).get("value", {})
sys.exit(0 if value.get("DbName") else 1)
PY
}

make_cluster() {
  pgdata="$run/pgdata"
  if [ ${#as_pg[@]} -gt 0 ] && ! runuser -u postgres -- test -x "$run"; then
    pgdata="/var/tmp/velmar-db-service-$(echo -n "$run" | md5sum | cut -c1-12)/pgdata"
  fi
  mkdir -p "$(dirname "$pgdata")"
  [ ${#as_pg[@]} -gt 0 ] && chown postgres: "$(dirname "$pgdata")"
  pgport="$(free_port)"
  "${as_pg[@]}" "$pgbin/initdb" -D "$pgdata" -U postgres -E UTF8 --locale=C \
    --auth-local=trust --auth-host=scram-sha-256 >/dev/null
  cat >>"$pgdata/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $pgport
unix_socket_directories = '$pgdata'
CONF
  dbpass="$(python3 -c 'import secrets; print(secrets.token_hex(16))')"
  start_cluster
  psql_pg postgres -c "create role velmar login password '$dbpass'"
  psql_pg postgres -c "create database velmar_db owner velmar template template0 encoding 'UTF8'"
  PGPASSWORD="$dbpass" psql -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pgport" -U velmar -d velmar_db \
    -f "$bin/sql/schema.sql" >/dev/null
  printf 'pgdata=%q\npgport=%q\n' "$pgdata" "$pgport" >"$pgenv"
  # The database part, written before the service first reads "ServiceConfig".
  (umask 077 && python3 - "$config" "$pgport" "$dbpass" <<'PY'
import json, os, sys
path, port, password = sys.argv[1], int(sys.argv[2]), sys.argv[3]
record = {"key": "ServiceConfig", "type": "ServiceConfig", "value": {}}
if os.path.exists(path):
    record = json.load(open(path))
record["value"].update({"DbType": "Postgresql", "DbName": "velmar_db", "DbUser": "velmar",
                        "DbPassword": password, "DbHost": "127.0.0.1", "DbPort": port})
with open(path, "w") as f:
    json.dump(record, f)
PY
  )
  chmod 600 "$config"
}

psql_pg() {
  local db="$1"
  shift
  "${as_pg[@]}" psql -q -v ON_ERROR_STOP=1 -h "$pgdata" -p "$pgport" -U postgres -d "$db" "$@" >/dev/null
}

start_cluster() {
  "${as_pg[@]}" "$pgbin/pg_ctl" -D "$pgdata" status >/dev/null 2>&1 ||
    "${as_pg[@]}" "$pgbin/pg_ctl" -D "$pgdata" -l "$pgdata/server.log" -w start >/dev/null
}

stop_cluster() {
  [ -n "${pgdata:-}" ] && "${as_pg[@]}" "$pgbin/pg_ctl" -D "$pgdata" -m fast -w stop >/dev/null 2>&1 || true
}

# Settings kept on disk and file downloads need folders, which the service's defaults leave
# unnamed: run/settings ("LocalRootPath") and run/files ("RootPath"), private to this user.
name_root_folders() {
  (umask 077 && python3 - "$config" "$run/settings" "$run/files" <<'PY'
import json, os, sys
path, settings, files = sys.argv[1:4]
record = {"key": "ServiceConfig", "type": "ServiceConfig", "value": {}}
if os.path.exists(path):
    record = json.load(open(path))
value = record["value"]
named = False
for key, folder in (("LocalRootPath", settings), ("RootPath", files)):
    if not value.get(key):
        os.makedirs(folder, mode=0o700, exist_ok=True)
        os.chmod(folder, 0o700)
        value[key] = folder
        named = True
if named:
    with open(path, "w") as f:
        json.dump(record, f)
PY
  )
  chmod 600 "$config"
}

pgdata=""
if [ -f "$pgenv" ]; then
  # shellcheck disable=SC1090
  . "$pgenv"
  start_cluster
elif ! config_names_database; then
  make_cluster
fi
name_root_folders

port="$(python3 - "$config" <<'PY'
import json, sys
try:
    print(json.load(open(sys.argv[1]))["value"].get("TcpServerPort", 9345))
except Exception:
    print(9345)
PY
)"
echo "velmar_db_service: $bin/velmar_db_service"
echo "storage:           $storage"
echo "log:               $run/velmar_db_service.logs"
[ -n "$pgdata" ] && echo "PostgreSQL:        $pgdata on 127.0.0.1:$pgport"
echo "settings on disk:  $run/settings; downloads from: $run/files (unless ServiceConfig names others)"
echo "clients connect to 127.0.0.1:$port; Ctrl-C stops"

# Ctrl-C reaches the service too; the script waits for it, then stops the cluster.
trap ':' INT
cd "$run"
set +e
"$bin/velmar_db_service" -v
code=$?
set -e
stop_cluster
exit "$code"
