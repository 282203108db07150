#!/usr/bin/env bash
# Analytics SDK benchmark against the local analytics service:
#   1. events per second through TallyClient::Report -> request store ->
#      upload workers -> service, and the p50/p99 time of Report on the
#      caller's thread (it only prepares the event and queues it);
#   2. the peer: the same events packed and uploaded one by one by four
#      threads with the same uploader, no store and no transport manager;
#   3. the ratio of the two rates (the cost of durability and the manager).
# Usage: bench/tally_bench.sh [build dir]   (not run by the test suite)
set -euo pipefail

BUILD=${1:-$(dirname "$0")/../build}
SRC=$(cd "$(dirname "$0")/.." && pwd)
TOOL=$BUILD/tests/tools/tally_tool/tally_tool
[ -x "$TOOL" ] || { echo "build tally_tool first ($TOOL)"; exit 1; }
COUNT=${TALLY_BENCH_COUNT:-2000}

export VELMARS_SYSROOT=$(mktemp -d)
SERVICE_PID=
cleanup() {
  [ -n "$SERVICE_PID" ] && kill "$SERVICE_PID" 2>/dev/null || true
  rm -rf "$VELMARS_SYSROOT"
}
trap cleanup EXIT

PORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
echo '{"replies": [{"mode": "verdict", "verdict": 0}]}' > "$VELMARS_SYSROOT/control.json"
/usr/bin/python3 "$SRC/tests/tools/analytics_service/analytics_service.py" --port "$PORT" \
  --key "$SRC/tests/tools/analytics_service/analytics_private_key.pem" \
  --record "$VELMARS_SYSROOT/requests.jsonl" --control "$VELMARS_SYSROOT/control.json" --lifetime 3600 \
  > "$VELMARS_SYSROOT/service.log" 2>&1 &
SERVICE_PID=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break
  sleep 0.1
done
echo "{\"analytics_host\": \"127.0.0.1\", \"analytics_port\": $PORT}" > "$VELMARS_SYSROOT/settings.json"
mkdir -p "$VELMARS_SYSROOT/store"

received() { [ -f "$VELMARS_SYSROOT/requests.jsonl" ] && wc -l < "$VELMARS_SYSROOT/requests.jsonl" || echo 0; }

echo "== SDK: $COUNT events through Report, the store and the workers"
SDK=$("$TOOL" --key BENCHKEY00000001 --db "$VELMARS_SYSROOT/store" --events "$COUNT" --timing --uninit-ms 600000)
AFTER_SDK=$(received)
echo "== peer: $COUNT events packed and uploaded directly by 4 threads"
PEER=$("$TOOL" --key BENCHKEY00000001 --no-storage --direct "$COUNT")
AFTER_PEER=$(received)

/usr/bin/python3 - "$SDK" "$PEER" "$COUNT" "$AFTER_SDK" "$AFTER_PEER" <<'PY'
import json, sys
sdk, peer, n = json.loads(sys.argv[1]), json.loads(sys.argv[2]), int(sys.argv[3])
got_sdk, got_peer = int(sys.argv[4]), int(sys.argv[5]) - int(sys.argv[4])
sdk_rate = n / sdk["seconds"]
peer_rate = n / peer["seconds"]
print(f"SDK:  {got_sdk}/{n} received, {sdk_rate:.0f} events/s; Report p50 {sdk['p50_us']:.1f} us, "
      f"p99 {sdk['p99_us']:.1f} us, max {sdk['max_us']:.1f} us")
print(f"peer: {got_peer}/{n} received, {peer_rate:.0f} events/s")
print(f"ratio SDK/peer: {sdk_rate / peer_rate:.2f}")
PY
