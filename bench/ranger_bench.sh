#!/usr/bin/env bash
# Downloads one file served by nginx on 127.0.0.1 with ranger_get, curl and
# aria2c, checks every output's MD5 and prints the time ratios.
#   (A) unthrottled: ranger with 1 and with 4 slices against curl
#   (B) nginx limit_rate per connection: ranger with 4 slices against aria2c
#       with 4 connections and against curl
# Usage: bench/ranger_bench.sh [BUILD_DIR]
# Environment: SIZE_MB (A, default 512), RATE (B, default 2m), RATE_SIZE_MB (B, default 16)
set -euo pipefail

BUILD_DIR=${1:-$(cd "$(dirname "$0")/.." && pwd)/build}
RANGER_GET="$BUILD_DIR/tests/tools/ranger_get/ranger_get"
SIZE_MB=${SIZE_MB:-512}
RATE=${RATE:-2m}
RATE_SIZE_MB=${RATE_SIZE_MB:-16}
[ -x "$RANGER_GET" ] || { echo "missing $RANGER_GET (build target ranger_get)"; exit 1; }

WORK=$(mktemp -d /tmp/ranger-bench-XXXXXX)
NGINX_PID=""
cleanup() {
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/www" "$WORK/out" "$WORK/logs" "$WORK/tmp" "$WORK/sysroot"
export VELMARS_SYSROOT="$WORK/sysroot"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
PORT_A=$(free_port)
PORT_B=$(free_port)

head -c $((SIZE_MB * 1048576)) /dev/urandom > "$WORK/www/big.bin"
head -c $((RATE_SIZE_MB * 1048576)) /dev/urandom > "$WORK/www/small.bin"
MD5_BIG=$(md5sum < "$WORK/www/big.bin" | cut -d' ' -f1)
MD5_SMALL=$(md5sum < "$WORK/www/small.bin" | cut -d' ' -f1)

USER_LINE=""
[ "$(id -u)" -eq 0 ] && USER_LINE="user root root;"
cat > "$WORK/nginx.conf" <<CONF
$USER_LINE
worker_processes 2;
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/logs/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  default_type application/octet-stream;
  client_body_temp_path $WORK/tmp; proxy_temp_path $WORK/tmp; fastcgi_temp_path $WORK/tmp;
  uwsgi_temp_path $WORK/tmp; scgi_temp_path $WORK/tmp;
  server { listen 127.0.0.1:$PORT_A; root $WORK/www; }
  server { listen 127.0.0.1:$PORT_B; root $WORK/www; limit_rate $RATE; }
}
CONF
/usr/sbin/nginx -p "$WORK/" -c "$WORK/nginx.conf" -e "$WORK/logs/error.log" &
NGINX_PID=$!
for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://127.0.0.1:$PORT_A/" && break
  sleep 0.05
done

# run NAME EXPECTED_MD5 OUTPUT COMMAND...: prints the seconds taken.
run() {
  local name=$1 md5=$2 out=$3; shift 3
  rm -f "$out"
  local t0 t1
  t0=$(date +%s.%N)
  "$@" > "$WORK/logs/$name.log" 2>&1 || { echo "$name failed (see log)" >&2; cat "$WORK/logs/$name.log" >&2; exit 1; }
  t1=$(date +%s.%N)
  local got
  got=$(md5sum < "$out" | cut -d' ' -f1)
  [ "$got" = "$md5" ] || { echo "$name: MD5 mismatch" >&2; exit 1; }
  # Each tool starts with the same page cache and no pending writeback.
  rm -f "$out"
  sync
  echo "$t1 - $t0" | bc -l
}

BIG=$((SIZE_MB * 1048576))
SMALL=$((RATE_SIZE_MB * 1048576))
URL_A="http://127.0.0.1:$PORT_A/big.bin"
URL_B="http://127.0.0.1:$PORT_B/small.bin"

sync
A_CURL=$(run curl_a "$MD5_BIG" "$WORK/out/a_curl" curl -s -o "$WORK/out/a_curl" "$URL_A")
A_R1=$(run ranger1_a "$MD5_BIG" "$WORK/out/a_r1" "$RANGER_GET" "$URL_A" "$WORK/out/a_r1" --threads 1 --slice-size "$BIG")
A_R4=$(run ranger4_a "$MD5_BIG" "$WORK/out/a_r4" "$RANGER_GET" "$URL_A" "$WORK/out/a_r4" --threads 4 --slice-size $(((BIG + 3) / 4)))

B_CURL=$(run curl_b "$MD5_SMALL" "$WORK/out/b_curl" curl -s -o "$WORK/out/b_curl" "$URL_B")
B_ARIA=$(run aria2_b "$MD5_SMALL" "$WORK/out/b_aria" aria2c -q -x4 -s4 -k1M --file-allocation=none \
  --allow-overwrite=true --auto-file-renaming=false -d "$WORK/out" -o b_aria "$URL_B")
B_R4=$(run ranger4_b "$MD5_SMALL" "$WORK/out/b_r4" "$RANGER_GET" "$URL_B" "$WORK/out/b_r4" --threads 4 --slice-size $(((SMALL + 3) / 4)))

printf '(A) unthrottled, %d MiB\n' "$SIZE_MB"
printf '  curl              %8.3f s\n' "$A_CURL"
printf '  ranger 1 slice    %8.3f s   ratio to curl %.3f\n' "$A_R1" "$(echo "$A_R1 / $A_CURL" | bc -l)"
printf '  ranger 4 slices   %8.3f s   ratio to curl %.3f\n' "$A_R4" "$(echo "$A_R4 / $A_CURL" | bc -l)"
printf '(B) limit_rate %s per connection, %d MiB\n' "$RATE" "$RATE_SIZE_MB"
printf '  curl              %8.3f s\n' "$B_CURL"
printf '  aria2c x4         %8.3f s\n' "$B_ARIA"
printf '  ranger 4 slices   %8.3f s   ratio to aria2c %.3f, speed-up over curl %.2fx\n' "$B_R4" \
  "$(echo "$B_R4 / $B_ARIA" | bc -l)" "$(echo "$B_CURL / $B_R4" | bc -l)"
