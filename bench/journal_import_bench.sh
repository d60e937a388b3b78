#!/bin/sh
# Import throughput of sondrel-journal into PostgreSQL on a journal set (such as the one
# sondrel_journal_bench writes with SONDREL_BENCH_KEEP=1), beside its floor: COPY of the same
# readings as one row per reading (the former schema) into the same server. Starts a private
# server on a free loopback port in a temporary directory and stops it by its PID.
#     bench/journal_import_bench.sh SONDREL_JOURNAL SET_DIR [IMPORTERS...]
# e.g. bench/journal_import_bench.sh build/src/journal/sondrel-journal /tmp/set100 1 2 4
set -eu
program=$(realpath "$1"); set_dir=$(realpath "$2"); shift 2
[ $# -gt 0 ] || set -- 1 2 4
bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
work=$(mktemp -d /tmp/sondrel-pg-bench.XXXXXX)
chmod 755 "$work"
as_server() { if [ "$(id -u)" = 0 ]; then su nobody -s /bin/sh -c "$*"; else sh -c "$*"; fi; }
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
chown nobody "$work" 2>/dev/null || true
as_server "$bin/initdb -D $work/data -A trust -U postgres -E UTF8 >$work/initdb.log 2>&1"
as_server "$bin/postgres -D $work/data -p $port -k $work -c listen_addresses=127.0.0.1 -c fsync=off >$work/server.log 2>&1 & echo \$! > $work/pid"
pid=$(cat "$work/pid")
trap 'kill "$pid" 2>/dev/null; sleep 1; rm -rf "$work"' EXIT
for i in $(seq 1 50); do psql -h 127.0.0.1 -p "$port" -U postgres -c 'SELECT 1' postgres >/dev/null 2>&1 && break; sleep 0.2; done
url="postgresql://postgres@127.0.0.1:$port"
bytes=$(cat "$set_dir"/*.out | wc -c)
mb=$(echo "$bytes / 1000000" | bc -l)
ls "$set_dir"/*.out > "$work/files"
count=$(wc -l < "$work/files")
printf 'journal set: %d files, %.1f MB\n' "$count" "$mb"
for n in "$@"; do
  db="import$n"
  psql -q -h 127.0.0.1 -p "$port" -U postgres -c "CREATE DATABASE $db" postgres
  "$program" import --db "$url/$db" "$(head -1 "$work/files")" >/dev/null   # the schema
  split -n "r/$n" "$work/files" "$work/part$n."
  start=$(date +%s.%N)
  for part in "$work"/part"$n".*; do xargs "$program" import --db "$url/$db" < "$part" >"$part.log" 2>&1 & done
  wait
  end=$(date +%s.%N)
  imported=$(cat "$work"/part"$n".*.log | grep -c ': imported\|already imported' || true)
  printf 'import, %d importers: %6.1f s  (%.1f MB/s; %d of %d journals)\n' "$n" \
    "$(echo "$end - $start" | bc -l)" "$(echo "$mb / ($end - $start)" | bc -l)" "$imported" "$count"
done
# The floor: the readings of the same journals as rows, copied into the former schema.
db=import1
psql -q -h 127.0.0.1 -p "$port" -U postgres "$db" -c "\\copy (SELECT journal_id, task, seq, slot_kib, working_set, cpu, checkpoint_cpu FROM readings) TO '$work/readings.csv' CSV"
rows=$(wc -l < "$work/readings.csv")
psql -q -h 127.0.0.1 -p "$port" -U postgres "$db" -c "CREATE TABLE old_readings (journal_id BIGINT NOT NULL REFERENCES journals(id) ON DELETE CASCADE, task TEXT NOT NULL, seq INTEGER NOT NULL, slot_kib DOUBLE PRECISION, working_set BIGINT, cpu BIGINT, checkpoint_cpu BIGINT, PRIMARY KEY (journal_id, task, seq))"
start=$(date +%s.%N)
psql -q -h 127.0.0.1 -p "$port" -U postgres "$db" -c "\\copy old_readings FROM '$work/readings.csv' CSV"
end=$(date +%s.%N)
printf 'floor: COPY of the %d readings as rows: %6.1f s\n' "$rows" "$(echo "$end - $start" | bc -l)"
