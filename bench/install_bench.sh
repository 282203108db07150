#!/usr/bin/env bash
# A silent install of a large package against doing its work by hand.
#
# Builds one main-client package holding SIZE_MB MiB of incompressible data
# (make_packages, 7zz), serves it from nginx on 127.0.0.1 (no rate limit), and
# answers the client-update request from the local HTTPS fake gateway. Then:
#   install: a stamped installer (install mode 2, silent) on a fresh machine;
#   by hand: curl of the same URL, md5sum of the file, 7zz x of it.
# Prints both times and their ratio, the gap between the end of the transfer
# ("download 1 times, result 0") and "download success" in the product log,
# and the unpack times ("start install" to "extract file success" against
# 7zz x by hand). Everything it makes is removed on the way out.
#
# Usage: bench/install_bench.sh [BUILD_DIR]
# Environment: SIZE_MB (default 1024), RUNS (default 1), KEEP_LOG (a file that
# receives the last install's product log)
set -euo pipefail

SOURCE=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=$(cd "${1:-$SOURCE/build}" && pwd)
SIZE_MB=${SIZE_MB:-1024}
RUNS=${RUNS:-1}

INSTALLER="$BUILD/src/PlayHarborInstaller.exe"
STAMP="$BUILD/tests/tools/stamp/stamp"
MAKE_PACKAGES="$BUILD/tests/tools/make_packages/make_packages"
FAKE_GATEWAY="$BUILD/tests/tools/fake_gateway/fake_gateway.py"
for program in "$INSTALLER" "$STAMP" "$MAKE_PACKAGES" "$FAKE_GATEWAY"; do
  [ -e "$program" ] || { echo "missing $program (build first)" >&2; exit 1; }
done
for command in openssl python3 /usr/sbin/nginx curl md5sum 7zz bc; do
  command -v "$command" > /dev/null || { echo "missing $command (run scripts/install-deps.sh)" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/install-bench-XXXXXX)
chmod 0700 "$WORK"
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2> /dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2> /dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_listening() {
  for _ in $(seq 1 100); do
    (exec 3<> "/dev/tcp/127.0.0.1/$1") 2> /dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on 127.0.0.1:$1" >&2
  exit 1
}
now() { date +%s.%N; }
seconds() { echo "$2 - $1" | bc -l; }

# --- certificates for the gateway
CERTS="$WORK/certs"
bash "$SOURCE/scripts/make_test_certs.sh" "$CERTS" "Velmars Bench CA"

# --- the package
echo "building a package of $SIZE_MB MiB of incompressible data..."
mkdir -p "$WORK/www/packages" "$WORK/tools-machine"
VELMARS_SYSROOT="$WORK/tools-machine" "$MAKE_PACKAGES" --out "$WORK/www/packages" \
  --package "name=playharbor_main,type=1,version=5.1.0.2,padding=$((SIZE_MB * 1048576)),add=payload/store_ui_dll.dll" \
  > "$WORK/packages.json"
rm -rf "$WORK/tools-machine"
PACKAGE="$WORK/www/packages/playharbor_main.7z"
printf 'package: %d bytes\n' "$(stat -c %s "$PACKAGE")"

# --- nginx
NGINX="$WORK/nginx"
mkdir -p "$NGINX"/{logs,tmp}
NGINX_PORT=$(free_port)
USER_LINE=""
[ "$(id -u)" -eq 0 ] && USER_LINE="user root root;"
cat > "$NGINX/nginx.conf" << CONF
$USER_LINE
worker_processes 2;
daemon off;
pid $NGINX/nginx.pid;
error_log $NGINX/logs/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  default_type application/octet-stream;
  client_body_temp_path $NGINX/tmp; proxy_temp_path $NGINX/tmp; fastcgi_temp_path $NGINX/tmp;
  uwsgi_temp_path $NGINX/tmp; scgi_temp_path $NGINX/tmp;
  server { listen 127.0.0.1:$NGINX_PORT; root $WORK/www; }
}
CONF
/usr/sbin/nginx -p "$NGINX/" -c "$NGINX/nginx.conf" -e "$NGINX/logs/error.log" &
PIDS+=($!)
wait_listening "$NGINX_PORT"
URL="http://127.0.0.1:$NGINX_PORT/packages/playharbor_main.7z"

# --- the gateway
GATEWAY="$WORK/gateway"
mkdir -p "$GATEWAY"
python3 "$SOURCE/demo/fill_replies.py" "$SOURCE/demo/gateway-replies.json.in" "$WORK/packages.json" \
  "http://127.0.0.1:$NGINX_PORT/packages" "$GATEWAY/replies.json" > /dev/null
GATEWAY_PORT=$(free_port)
python3 "$FAKE_GATEWAY" --port "$GATEWAY_PORT" --replies "$GATEWAY/replies.json" \
  --record "$GATEWAY/requests.jsonl" --cert "$CERTS/server.pem" --key "$CERTS/server.key" \
  > "$GATEWAY/stdout.log" 2>&1 &
PIDS+=($!)
wait_listening "$GATEWAY_PORT"
NOWHERE="127.0.0.1:$(free_port)"

# Seconds of day of a product-log line's time ("[12-13 03:29:06.123] ...").
log_time() {
  awk -v want="$2" '
    index($0, "]: " want) && substr($0, index($0, "]: " want) + 3 + length(want)) ~ /^[[:space:]]*$/ {
      split($2, t, /[:.\]]/); printf "%.3f\n", t[1] * 3600 + t[2] * 60 + t[3] + t[4] / 1000; exit
    }' "$1"
}

install_once() {
  local machine="$WORK/machine"
  rm -rf "$machine"
  mkdir -p "$machine"
  chmod 0700 "$machine"
  cat > "$machine/settings.json" << EOF
{
  "gateway_host": "127.0.0.1:$GATEWAY_PORT",
  "gateway_test_host": "127.0.0.1:$GATEWAY_PORT",
  "ca_file": "$CERTS/ca.pem",
  "log_host": "$NOWHERE", "log_test_host": "$NOWHERE", "web_host": "$NOWHERE", "privacy_host": "$NOWHERE",
  "analytics_host": "127.0.0.1", "analytics_port": ${NOWHERE#127.0.0.1:},
  "timing_scale": 1
}
EOF
  local downloads="$machine/drives/c/Users/$(id -un)/Downloads"
  mkdir -p "$downloads"
  "$STAMP" "$INSTALLER" "$downloads/PlayHarborInstaller.exe" \
    '{"channel_id":3101,"build_id":1,"display_name":"PlayHarbor Bench","install_mode":2,"source_trace":"bench"}' \
    > /dev/null
  sync
  local t0 t1 code=0
  t0=$(now)
  env -C "$downloads" VELMARS_SYSROOT="$machine" timeout -k 5 600 "$downloads/PlayHarborInstaller.exe" \
    > "$WORK/installer.out" 2>&1 < /dev/null || code=$?
  t1=$(now)
  [ "$code" -eq 0 ] || { echo "the install failed with $code" >&2; tail -n 30 "$WORK/installer.out" >&2; exit 1; }
  local log
  log=$(find "$machine" -name velmars_install.log | head -n 1)
  INSTALL_S=$(seconds "$t0" "$t1")
  GAP_S=$(seconds "$(log_time "$log" "download 1 times, result 0")" "$(log_time "$log" "download success")")
  UNPACK_S=$(seconds "$(log_time "$log" "start install playharbor_main")" "$(log_time "$log" "extract file success")")
  if [ -n "${KEEP_LOG:-}" ]; then cp "$log" "$KEEP_LOG"; fi
  rm -rf "$machine"
}

by_hand_once() {
  local hand="$WORK/hand"
  rm -rf "$hand"
  mkdir -p "$hand"
  sync
  local t0 t1 t2 t3 md5
  t0=$(now)
  curl -s -f -o "$hand/playharbor_main.7z" "$URL"
  t1=$(now)
  md5=$(md5sum "$hand/playharbor_main.7z" | cut -d' ' -f1)
  t2=$(now)
  7zz x -y -bso0 -bsp0 -o"$hand/out" "$hand/playharbor_main.7z" > /dev/null
  t3=$(now)
  grep -q "\"$md5\"" "$WORK/packages.json" || { echo "by hand: MD5 mismatch" >&2; exit 1; }
  HAND_S=$(seconds "$t0" "$t3")
  HAND_CURL_S=$(seconds "$t0" "$t1")
  HAND_MD5_S=$(seconds "$t1" "$t2")
  HAND_UNPACK_S=$(seconds "$t2" "$t3")
  rm -rf "$hand"
}

for run in $(seq 1 "$RUNS"); do
  install_once
  by_hand_once
  printf '\nrun %d of %d (%d MiB)\n' "$run" "$RUNS" "$SIZE_MB"
  printf '  silent install       %8.3f s\n' "$INSTALL_S"
  printf '  by hand              %8.3f s   (curl %.3f, md5sum %.3f, 7zz x %.3f)\n' \
    "$HAND_S" "$HAND_CURL_S" "$HAND_MD5_S" "$HAND_UNPACK_S"
  printf '  install / by hand    %8.3f\n' "$(echo "$INSTALL_S / $HAND_S" | bc -l)"
  printf '  transfer end to "download success"  %.3f s\n' "$GAP_S"
  printf '  unpack: install %.3f s, 7zz x %.3f s, ratio %.3f\n' "$UNPACK_S" "$HAND_UNPACK_S" \
    "$(echo "$UNPACK_S / $HAND_UNPACK_S" | bc -l)"
done
