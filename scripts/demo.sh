#!/usr/bin/env bash
# The demo: one silent install on a fresh demo machine, end to end, then
# one install through the window on a second fresh machine.
#
#   scripts/demo.sh [BUILD_DIR]        (make demo runs it after the build)
#
# It makes a new sysroot, a test CA, a local HTTPS gateway and an nginx
# package server on free 127.0.0.1 ports, stamps a copy of the installer
# with a demo configuration, runs the silent install while showing its
# progress, then shows what the install left on the machine. The windowed
# install runs against the same servers, in the user's display or in an
# Xvfb of its own when there is none; a driver clicks through the cards and
# keeps a screenshot of each. Everything it starts runs in a process group
# of its own and is stopped on the way out, whatever happens. The exit code
# is the silent installer's, else the windowed one's.
set -euo pipefail

BUILD=${1:-build}
BUILD=$(cd "$BUILD" && pwd)
SOURCE=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DEMO_FILES="$SOURCE/demo"

INSTALLER="$BUILD/src/PlayHarborInstaller.exe"
REGTOOL="$BUILD/src/platform/tools/regtool"
STAMP="$BUILD/tests/tools/stamp/stamp"
MAKE_PACKAGES="$BUILD/tests/tools/make_packages/make_packages"
IPC_TOOL="$BUILD/tests/tools/ipc_tool/ipc_tool"
FAKE_GATEWAY="$BUILD/tests/tools/fake_gateway/fake_gateway.py"
WINDOW_DRIVER="$BUILD/tests/tools/install_window_driver/install_window_driver"

CHANNEL_ID=3101
DISPLAY_NAME="PlayHarbor Demo"
MAIN_PADDING=$((20 * 1024 * 1024))   # past 15 MiB the downloader slices the file
INSTALL_TIME_LIMIT=150               # seconds; a stuck installer must not stall the demo
WINDOW_STEP_LIMIT=60                 # seconds the window driver waits for each card

say() { printf '\n== %s\n' "$*"; }
fail() { printf 'demo: %s\n' "$*" >&2; exit 1; }

for program in "$INSTALLER" "$REGTOOL" "$STAMP" "$MAKE_PACKAGES" "$FAKE_GATEWAY"; do
  [ -e "$program" ] || fail "missing $program (build first: make build BUILD=$BUILD)"
done
for command in openssl python3 /usr/sbin/nginx sqlite3; do
  command -v "$command" > /dev/null || fail "missing $command (run scripts/install-deps.sh)"
done

SYSROOT=$(mktemp -d /tmp/velmars-demo-XXXXXX)
chmod 0700 "$SYSROOT"
# The windowed install gets a fresh machine of its own beside the first
# (the first one is installed by then), and its screenshots beside both.
WINDOW_SYSROOT="$SYSROOT-window"
SCREENSHOTS="$SYSROOT-screenshots"
WORK="$SYSROOT/demo"        # the servers' files, beside the machine they serve
mkdir -p "$WORK"

# Only the programs of the demo get the machine; the script itself keeps
# none, so the clean-up below can tell them apart.
on_machine() { VELMARS_SYSROOT="$SYSROOT" "$@"; }
regtool() { on_machine "$REGTOOL" "$@"; }

# --- clean-up: every group we start is listed here and ended on exit.
GROUPS_STARTED=()
OWN_GROUP=$(ps -o pgid= -p $$ | tr -d ' ')

# True while the group has a live member (its ended leader stays a zombie
# until it is waited for).
group_alive() {
  ps -e -o pgid=,stat= | awk -v g="$1" '$1 == g && $2 !~ /^Z/ { found = 1 } END { exit !found }'
}

stop_group() {
  local pgid=$1
  kill -TERM -- "-$pgid" 2> /dev/null || return 0
  for _ in $(seq 1 20); do
    group_alive "$pgid" || break
    sleep 0.1
  done
  if group_alive "$pgid"; then kill -KILL -- "-$pgid" 2> /dev/null || true; fi
  wait "$pgid" 2> /dev/null || true
}

# A process of the demo machine that escaped its group (a program the
# installer started in a session of its own) is ended by its id.
stop_machine_leftovers() {
  local environ pid pgid
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    [ "$pid" = "$$" ] && continue
    { tr '\0' '\n' < "$environ"; } 2> /dev/null \
      | grep -qxF -e "VELMARS_SYSROOT=$SYSROOT" -e "VELMARS_SYSROOT=$WINDOW_SYSROOT" || continue
    pgid=$(ps -o pgid= -p "$pid" 2> /dev/null | tr -d ' ') || continue
    [ "$pgid" = "$OWN_GROUP" ] && continue
    echo "demo: stopping leftover process $pid ($(tr '\0' ' ' < "/proc/$pid/cmdline" 2> /dev/null | cut -c1-80))"
    kill -KILL "$pid" 2> /dev/null || true
  done
}

STOPPED=0
stop_everything() {
  [ "$STOPPED" -eq 0 ] || return 0
  STOPPED=1
  local pgid
  for pgid in "${GROUPS_STARTED[@]}"; do stop_group "$pgid"; done
  stop_machine_leftovers
  wait 2> /dev/null || true
  if [ ${#GROUPS_STARTED[@]} -gt 0 ]; then echo "demo: servers stopped, nothing left running"; fi
}

# shellcheck disable=SC2317  # reached through the traps
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  stop_everything
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Starts "$@" in a new session (so in its own process group) and records it;
# START_PID is its pid, which is also the group id.
start_group() {
  setsid "$@" &
  START_PID=$!
  GROUPS_STARTED+=("$START_PID")
}

# A 127.0.0.1 port that nothing listens on right now (a server that then
# loses it to another program is started again on another one).
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null; then
      echo "$port"
      return
    fi
  done
}

# Waits (at most 10 s) until 127.0.0.1:$1 accepts; false when the process
# $2 ended first (its port was taken meanwhile) or time ran out.
wait_listening() {
  local port=$1 pid=$2
  for _ in $(seq 1 100); do
    if (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null; then return 0; fi
    kill -0 "$pid" 2> /dev/null || return 1
    sleep 0.1
  done
  return 1
}

echo "demo sysroot: $SYSROOT"

# --- the test CA and the gateway's certificate
say "Making a test CA for the demo gateway"
CERTS="$WORK/certs"
bash "$SOURCE/scripts/make_test_certs.sh" "$CERTS" "Velmars Demo CA" \
  || fail "openssl could not make the demo certificates"
echo "CA: $CERTS/ca.pem (server certificate for 127.0.0.1)"

# --- the packages; the store UI library marks the main client as fully
# installed, so a later run of the installer finds nothing left to do.
say "Building the demo packages with 7zz"
PACKAGES="$WORK/www/packages"
on_machine "$MAKE_PACKAGES" --out "$PACKAGES" \
  --package "name=playharbor_main,type=1,version=5.1.0.2,padding=$MAIN_PADDING,add=payload/store_ui_dll.dll" \
  > "$WORK/packages.json" \
  || fail "make_packages failed"
echo "packages in $PACKAGES"

# --- nginx, the package server
say "Starting the package server (nginx, byte ranges)"
NGINX_PREFIX="$WORK/nginx"
mkdir -p "$NGINX_PREFIX"/{logs,client_body,proxy,fastcgi,uwsgi,scgi}
USER_LINE=""
if [ "$(id -u)" -eq 0 ]; then USER_LINE="user root root;"; fi   # workers run as the demo's user
NGINX_PORT=""
for _ in 1 2 3; do
  port=$(free_port)
  sed -e "s|@PREFIX@|$NGINX_PREFIX|g" -e "s|@PORT@|$port|g" -e "s|@ROOT@|$WORK/www|g" \
    -e "s|@USER_LINE@|$USER_LINE|g" "$DEMO_FILES/nginx.conf.in" > "$NGINX_PREFIX/nginx.conf"
  start_group /usr/sbin/nginx -p "$NGINX_PREFIX/" -c "$NGINX_PREFIX/nginx.conf" -e "$NGINX_PREFIX/logs/error.log" \
    > "$NGINX_PREFIX/logs/stdout.log" 2>&1
  if wait_listening "$port" "$START_PID"; then NGINX_PORT=$port; break; fi
  stop_group "$START_PID"
done
[ -n "$NGINX_PORT" ] || fail "nginx did not start: $(tail -n 5 "$NGINX_PREFIX/logs/error.log" 2> /dev/null)"
PACKAGE_BASE="http://127.0.0.1:$NGINX_PORT/packages"
echo "package server: $PACKAGE_BASE/ (logs in $NGINX_PREFIX/logs)"

# --- the gateway
say "Starting the demo gateway (HTTPS)"
GATEWAY_DIR="$WORK/gateway"
mkdir -p "$GATEWAY_DIR"
echo "components the gateway lists:"
python3 "$DEMO_FILES/fill_replies.py" "$DEMO_FILES/gateway-replies.json.in" "$WORK/packages.json" \
  "$PACKAGE_BASE" "$GATEWAY_DIR/replies.json" || fail "cannot write the gateway's replies"
GATEWAY_PORT=""
for _ in 1 2 3; do
  port=$(free_port)
  start_group python3 "$FAKE_GATEWAY" --port "$port" --replies "$GATEWAY_DIR/replies.json" \
    --record "$GATEWAY_DIR/requests.jsonl" --cert "$CERTS/server.pem" --key "$CERTS/server.key" \
    > "$GATEWAY_DIR/stdout.log" 2>&1
  if wait_listening "$port" "$START_PID"; then GATEWAY_PORT=$port; break; fi
  stop_group "$START_PID"
done
[ -n "$GATEWAY_PORT" ] || fail "the gateway did not start"
echo "gateway: https://127.0.0.1:$GATEWAY_PORT/v3/zwyz_client_update answers with them"

# --- the machine's settings: every host on loopback, nothing leaves it
say "Writing the demo machine's settings"
NOWHERE="127.0.0.1:$(free_port)"   # a loopback port nobody listens on
cat > "$SYSROOT/settings.json" << EOF
{
  "gateway_host": "127.0.0.1:$GATEWAY_PORT",
  "gateway_test_host": "127.0.0.1:$GATEWAY_PORT",
  "ca_file": "$CERTS/ca.pem",
  "log_host": "$NOWHERE",
  "log_test_host": "$NOWHERE",
  "web_host": "$NOWHERE",
  "privacy_host": "$NOWHERE",
  "analytics_host": "127.0.0.1",
  "analytics_port": ${NOWHERE#127.0.0.1:},
  "timing_scale": 1
}
EOF
sed 's/^/  /' "$SYSROOT/settings.json"

# --- the stamped installer, where a user's download would land
say "Stamping a copy of the installer"
USER_NAME=$(id -un)
DOWNLOADS="$SYSROOT/drives/c/Users/$USER_NAME/Downloads"
mkdir -p "$DOWNLOADS"
STAMPED="$DOWNLOADS/PlayHarborInstaller.exe"
CONFIG=$(printf '{"channel_id":%d,"build_id":1,"display_name":"%s","install_mode":2,"source_trace":"demo"}' \
  "$CHANNEL_ID" "$DISPLAY_NAME")
"$STAMP" "$INSTALLER" "$STAMPED" "$CONFIG" || fail "stamp failed"
echo "installer: $STAMPED"
echo "config:    $CONFIG"

# --- the silent install, followed as the store would see it
say "Running the silent install"
FOLLOWERS=()
# Shows the store-task states the installer of machine $1 sends.
follow_progress() {
  local machine=$1
  FOLLOWERS=()
  if [ -x "$IPC_TOOL" ]; then
    # The store SDK's channel (client type 20001) receives every state change.
    # shellcheck disable=SC2016  # expanded by the inner shell
    start_group env VELMARS_SYSROOT="$machine" bash -c \
      '"$0" listen --as 20001 --timeout-ms 600000 2> /dev/null | python3 -u "$1"' \
      "$IPC_TOOL" "$DEMO_FILES/show_progress.py"
    FOLLOWERS=("$START_PID")
    VELMARS_SYSROOT="$machine" "$IPC_TOOL" wait-ready --as 20001 --timeout-ms 5000 > /dev/null 2>&1 || true
  else
    echo "  (ipc_tool not built: no progress to show; the product log below has the steps)"
  fi
}
follow_progress "$SYSROOT"

started=$(date +%s)
set +e
# Started from its folder, as a user would start a download.
start_group env -C "$DOWNLOADS" VELMARS_SYSROOT="$SYSROOT" timeout -k 5 "$INSTALL_TIME_LIMIT" "$STAMPED" \
  > "$WORK/installer.out" 2>&1 < /dev/null
INSTALLER_PID=$START_PID
wait "$INSTALLER_PID"
INSTALL_CODE=$?
set -e
sleep 1   # the last states still on their way to the listener
for pgid in "${FOLLOWERS[@]}"; do stop_group "$pgid"; done
echo "installer exit code: $INSTALL_CODE ($(( $(date +%s) - started )) s)"
if [ "$INSTALL_CODE" -eq 124 ]; then echo "  (stopped after $INSTALL_TIME_LIMIT s)"; fi
if [ -s "$WORK/installer.out" ]; then sed 's/^/  [out]   /' "$WORK/installer.out" | tail -n 20; fi

# --- what the install left on the machine
# Host path of a Windows path of the demo machine, or of machine $2 (every
# drive is a folder of the sysroot here).
host_path() {
  local path=$1 machine=${2:-$SYSROOT} drive
  drive=$(printf '%s' "${path:0:1}" | tr '[:upper:]' '[:lower:]')
  path=${path:2}
  printf '%s/drives/%s%s' "$machine" "$drive" "${path//\\//}"
}
indent() { sed 's/^/  /'; }
show_key() {
  regtool export "$1" 2> /dev/null | grep -v -e '^Windows Registry Editor' -e '^$' | indent \
    || echo "  (no key $1)"
}

say "Requests the servers saw"
python3 "$DEMO_FILES/show_records.py" "$GATEWAY_DIR/requests.jsonl" "$SYSROOT/standins" > "$WORK/records.txt" || true
sed -n '/^-- gateway/,/^-- stand-in/p' "$WORK/records.txt" | sed '$d'
echo "-- package server"
if [ -s "$NGINX_PREFIX/logs/access.log" ]; then
  head -n 20 "$NGINX_PREFIX/logs/access.log" | indent
else
  echo "  none"
fi

say "Folders"
INSTALL_PATH=$(regtool query 'HKLM\SOFTWARE\Corvane\PlayHarbor' InstallPath 2> /dev/null || true)
if [ -n "$INSTALL_PATH" ]; then
  INSTALL_HOST=$(host_path "$INSTALL_PATH")
  echo "  InstallPath $INSTALL_PATH = $INSTALL_HOST"
  if [ -d "$INSTALL_HOST" ]; then
    (cd "$INSTALL_HOST" && find . -mindepth 1 -maxdepth 4 | sort | head -n 40 | indent)
  fi
  DATA_PATH=$(regtool query 'HKLM\SOFTWARE\Corvane\PlayHarbor' PlayHarborData 2> /dev/null || true)
  if [ -n "$DATA_PATH" ] && [ -d "$(host_path "$DATA_PATH")" ]; then
    echo "  PlayHarborData $DATA_PATH (downloaded and unpacked packages)"
    (cd "$(host_path "$DATA_PATH")" && find . -mindepth 1 -maxdepth 3 | sort | head -n 20 | indent)
  fi
else
  echo "  no InstallPath in HKLM\\SOFTWARE\\Corvane\\PlayHarbor: nothing was installed"
fi
echo "  the machine's drives:"
(cd "$SYSROOT/drives" && find . -mindepth 1 -maxdepth 3 -type d | sort | head -n 30 | indent)

say "Registry (regtool export)"
show_key 'HKLM\SOFTWARE\Corvane\PlayHarbor'
show_key 'HKCU\SOFTWARE\Corvane\PlayHarbor'
show_key 'HKCR\PlayHarbor'

say "Uninstall entry"
show_key 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall'

say "Shortcuts"
found_links=0
while IFS= read -r -d '' link; do
  found_links=1
  echo "  ${link#"$SYSROOT/"}"
  if command -v lnkinfo > /dev/null; then
    lnkinfo "$link" 2> /dev/null | grep -E 'Local path|Relative path|Working directory|Command line arguments|Icon location|Description' \
      | sed 's/^[[:space:]]*/    /' || true
  fi
done < <(find "$SYSROOT/drives" -name '*.lnk' -print0 2> /dev/null)
[ "$found_links" -eq 1 ] || echo "  no shortcut"

say "How the setup and the store client were started (their stand-ins' records)"
sed -n '/^-- stand-in/,$p' "$WORK/records.txt" | sed 1d

say "Install state kept for the store (install_states.db)"
found_db=0
while IFS= read -r -d '' db; do
  found_db=1
  echo "  ${db#"$SYSROOT/"}"
  for table in $(sqlite3 "$db" "SELECT name FROM sqlite_master WHERE type = 'table'" 2> /dev/null); do
    sqlite3 -line "$db" "SELECT * FROM \"$table\"" 2> /dev/null | sed 's/^/    /'
  done
done < <(find "$SYSROOT/drives" -name 'install_states.db' -print0 2> /dev/null)
[ "$found_db" -eq 1 ] || echo "  no install_states.db"

say "The pipeline's steps (product log)"
# In the user's temporary folder: Corvane\PlayHarbor\velmars_install.log.
PRODUCT_LOG=$(find "$SYSROOT/drives" -name velmars_install.log -print -quit 2> /dev/null)
if [ -n "$PRODUCT_LOG" ] && [ -s "$PRODUCT_LOG" ]; then
  echo "  ${PRODUCT_LOG#"$SYSROOT/"} ($(wc -l < "$PRODUCT_LOG") lines)"
  grep -E 'Notify|success|fail|error|exit' "$PRODUCT_LOG" | cut -c1-160 | indent
else
  echo "  no product log"
fi

# --- the windowed install, on a second machine against the same servers
say "Running the install through the window"
WINDOW_CODE=1
WINDOW_INSTALLED=0
WINDOW_SHOTS=()
run_window_install() {
  local program display="" display_file xvfb_pid="" window_downloads window_installer driver_code
  for program in "$WINDOW_DRIVER" "$IPC_TOOL"; do
    [ -x "$program" ] || { echo "  missing $program (build first: make build BUILD=$BUILD)"; return; }
  done
  for program in Xvfb xdotool xdpyinfo import; do
    command -v "$program" > /dev/null || { echo "  missing $program (run scripts/install-deps.sh)"; return; }
  done
  mkdir -p "$WINDOW_SYSROOT"
  chmod 0700 "$WINDOW_SYSROOT"
  cp "$SYSROOT/settings.json" "$WINDOW_SYSROOT/settings.json"
  echo "window machine: $WINDOW_SYSROOT (same settings, same servers)"

  # The user's display when it answers, else an Xvfb of the demo's own.
  if [ -n "${DISPLAY:-}" ] && xdpyinfo > /dev/null 2>&1; then
    display=$DISPLAY
    echo "display: $display (yours; the driver moves the pointer and clicks in it)"
  else
    display_file="$WORK/xvfb.display"
    : > "$display_file"
    start_group Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset \
      3> "$display_file" > "$WORK/xvfb.log" 2>&1
    xvfb_pid=$START_PID
    for _ in $(seq 1 200); do
      if grep -q '[0-9]' "$display_file"; then break; fi
      kill -0 "$xvfb_pid" 2> /dev/null || break
      sleep 0.1
    done
    if ! grep -q '[0-9]' "$display_file"; then
      echo "  Xvfb did not start: $(tail -n 3 "$WORK/xvfb.log")"
      return
    fi
    display=":$(tr -dc '0-9' < "$display_file")"
    echo "display: $display (an Xvfb of the demo, stopped at the end)"
  fi

  window_downloads="$WINDOW_SYSROOT/drives/c/Users/$USER_NAME/Downloads"
  mkdir -p "$window_downloads"
  window_installer="$window_downloads/PlayHarborInstaller.exe"
  # Without install mode 2 the installer shows its window.
  local config
  config=$(printf '{"channel_id":%d,"build_id":1,"display_name":"%s","source_trace":"demo"}' \
    "$CHANNEL_ID" "$DISPLAY_NAME")
  "$STAMP" "$INSTALLER" "$window_installer" "$config" > /dev/null || { echo "  stamp failed"; return; }
  echo "installer: $window_installer"
  echo "config:    $config"

  follow_progress "$WINDOW_SYSROOT"
  start_group env -C "$window_downloads" VELMARS_SYSROOT="$WINDOW_SYSROOT" DISPLAY="$display" \
    timeout -k 5 "$INSTALL_TIME_LIMIT" "$window_installer" > "$WORK/window-installer.out" 2>&1 < /dev/null
  local installer_pid=$START_PID
  set +e
  DISPLAY="$display" "$WINDOW_DRIVER" --shots "$SCREENSHOTS" --timeout-s "$WINDOW_STEP_LIMIT" 2>&1 \
    | sed -u 's/^/  [click] /'
  driver_code=${PIPESTATUS[0]}
  set -e
  # A window nobody clicked through would wait for the user: end it now.
  if [ "$driver_code" -ne 0 ]; then stop_group "$installer_pid"; fi
  set +e
  wait "$installer_pid"
  WINDOW_CODE=$?
  set -e
  sleep 1   # the last states still on their way to the listener
  for pgid in "${FOLLOWERS[@]}"; do stop_group "$pgid"; done
  if [ -n "$xvfb_pid" ]; then stop_group "$xvfb_pid"; fi
  if [ "$driver_code" -ne 0 ]; then
    echo "the window was not clicked through: the installer was stopped (exit code $WINDOW_CODE)"
    WINDOW_CODE=1
  else
    echo "installer exit code: $WINDOW_CODE"
  fi
  if [ -s "$WORK/window-installer.out" ]; then sed 's/^/  [out]   /' "$WORK/window-installer.out" | tail -n 20; fi

  local path host
  path=$(VELMARS_SYSROOT="$WINDOW_SYSROOT" "$REGTOOL" query 'HKLM\SOFTWARE\Corvane\PlayHarbor' InstallPath 2> /dev/null \
    || true)
  if [ -n "$path" ]; then
    host=$(host_path "$path" "$WINDOW_SYSROOT")
    echo "  InstallPath $path = $host"
    if [ -n "$(find "$host" -name PlayHarbor.exe -print -quit 2> /dev/null)" ]; then WINDOW_INSTALLED=1; fi
  else
    echo "  no InstallPath: nothing was installed"
  fi
  { python3 "$DEMO_FILES/show_records.py" /dev/null "$WINDOW_SYSROOT/standins" || true; } \
    | sed -n '/^-- stand-in/,$p' | sed 1d
  local shot
  for shot in start_card custom_card installing_card; do
    if [ -s "$SCREENSHOTS/$shot.png" ]; then WINDOW_SHOTS+=("$SCREENSHOTS/$shot.png"); fi
  done
}
run_window_install

say "Done"
stop_everything
# Success is the installer's word and the store client on disk.
INSTALLED=0
if [ -n "${INSTALL_HOST:-}" ] && [ -n "$(find "$INSTALL_HOST" -name PlayHarbor.exe -print -quit 2> /dev/null)" ]; then
  INSTALLED=1
fi
# Prints how the run $1 ended (exit code $2; $3 1 when the store client is
# on disk; success line $4; where to look after a failure $5) and sets
# RUN_CODE: the exit code, or 1 for a 0 that installed nothing.
report_run() {
  local run=$1 code=$2 installed=$3 success=$4 look=$5
  RUN_CODE=$code
  if [ "$code" -eq 0 ] && [ "$installed" -eq 1 ]; then
    echo "$success"
  elif [ "$code" -eq 0 ]; then
    echo "The $run ended with exit code 0 but installed nothing (no store client under the install path)."
    RUN_CODE=1
  else
    echo "The $run failed with exit code $code ($look)."
  fi
}
report_run "silent install" "$INSTALL_CODE" "$INSTALLED" \
  "The silent install succeeded: $DISPLAY_NAME is installed in $INSTALL_PATH." "see the product log above"
DEMO_CODE=$RUN_CODE
report_run "install through the window" "$WINDOW_CODE" "$WINDOW_INSTALLED" \
  "The install through the window succeeded on a second machine: $WINDOW_SYSROOT" \
  "its product log is under $WINDOW_SYSROOT"
if [ "$DEMO_CODE" -eq 0 ]; then DEMO_CODE=$RUN_CODE; fi
if [ ${#WINDOW_SHOTS[@]} -gt 0 ]; then
  echo "Screenshots of the cards the window showed:"
  printf '  %s\n' "${WINDOW_SHOTS[@]}"
fi
echo "The demo machine stays for a look around: $SYSROOT"
if [ "$INSTALLED" -eq 1 ]; then
  echo "Run the installer again by hand (it finds the product installed and starts the store client):"
else
  echo "Run the installer again by hand (the demo's servers are stopped: it will not reach the gateway):"
fi
echo "  VELMARS_SYSROOT=$SYSROOT '$STAMPED'"
exit "$DEMO_CODE"
