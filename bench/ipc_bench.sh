#!/usr/bin/env bash
# IPC benchmark, two processes through the product's own Send, receiver,
# dispatch and query paths (ipc_tool on both sides):
#   1. one-way throughput of 300-byte packets (sender and receiver rates);
#   2. query round trip, p50 and p99;
#   3. a burst of 1000 sends at time-out 0, and how many were dropped.
# Usage: bench/ipc_bench.sh [build dir]   (not run by the test suite)
set -euo pipefail

BUILD=${1:-$(dirname "$0")/../build}
TOOL=$BUILD/tests/tools/ipc_tool/ipc_tool
[ -x "$TOOL" ] || { echo "build ipc_tool first ($TOOL)"; exit 1; }
COUNT=${IPC_BENCH_COUNT:-20000}
QUERIES=${IPC_BENCH_QUERIES:-2000}

export VELMARS_SYSROOT=$(mktemp -d)
trap 'rm -rf "$VELMARS_SYSROOT"' EXIT
echo '{"elevated": false}' > "$VELMARS_SYSROOT/facts.json"

echo "== throughput: $COUNT packets of 300 bytes"
"$TOOL" sink --as 20001 --msg 80001 --count "$COUNT" --timeout-ms 60000 > "$VELMARS_SYSROOT/sink.txt" 2>/dev/null &
SINK=$!
"$TOOL" wait-ready --as 20001 --global 0
SEND=$("$TOOL" send --from 10008 --to 20001 --msg 80001 --uac 0 --size 300 --count "$COUNT" || true)
wait $SINK || true
RECV=$(cat "$VELMARS_SYSROOT/sink.txt")
python3 - "$SEND" "$RECV" "$COUNT" <<'PY'
import json, sys
s, r, n = json.loads(sys.argv[1]), json.loads(sys.argv[2]), int(sys.argv[3])
print(f"sender:   {s['sent']} sent, {s['failed']} failed, {s['sent']/s['seconds']:.0f} sends/s")
print(f"receiver: {r['received']} handled, {r['received']/max(r['seconds'],1e-9):.0f} packets/s")
PY

echo "== query round trip: $QUERIES queries"
"$TOOL" answer --as 10011 --query 50001 --reply '{"ok":true}' --count "$QUERIES" --timeout-ms 120000 > /dev/null 2>&1 &
ANSWER=$!
"$TOOL" wait-ready --as 10011 --global 0
Q=$("$TOOL" query --to 10011 --uac 0 --query 50001 --payload '{"channel_id":1}' --count "$QUERIES" --timeout-ms 5000 || true)
wait $ANSWER || true
python3 - "$Q" <<'PY'
import json, sys
q = json.loads(sys.argv[1])
print(f"answered {q['answered']}/{q['count']}: p50 {q['p50_us']:.0f} us, p99 {q['p99_us']:.0f} us, max {q['max_us']:.0f} us")
PY

echo "== burst: 1000 sends at time-out 0"
"$TOOL" sink --as 20001 --msg 80002 --count 1000 --timeout-ms 10000 > "$VELMARS_SYSROOT/burst.txt" 2>/dev/null &
SINK=$!
"$TOOL" wait-ready --as 20001 --global 0
B=$("$TOOL" send --from 10008 --to 20001 --msg 80002 --uac 0 --size 300 --count 1000 || true)
wait $SINK || true
python3 - "$B" "$(cat "$VELMARS_SYSROOT/burst.txt")" <<'PY'
import json, sys
s, r = json.loads(sys.argv[1]), json.loads(sys.argv[2])
print(f"sent {s['sent']}, send failures {s['failed']}, handled {r['received']}, dropped {1000 - r['received']}")
PY
