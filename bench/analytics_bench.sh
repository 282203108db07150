#!/usr/bin/env bash
# Analytics wire benchmark (tests/tools/analytics_bench against the local
# analytics service of the test suite):
#   1. the cost of packing one typical installer event (25 parameters), µs;
#   2. the cost of unpacking one verdict reply, µs;
#   3. requests per second with 4 workers through pack -> TCP -> the local
#      service -> unpack, one connection per request;
# beside the service's own decode time per request (Python, for comparison).
# Usage: bench/analytics_bench.sh [build dir]   (not run by the test suite)
set -euo pipefail

BUILD=${1:-$(dirname "$0")/../build}
TOOL=$BUILD/tests/tools/analytics_bench/analytics_bench
[ -x "$TOOL" ] || { echo "build analytics_bench first ($TOOL)"; exit 1; }
SECONDS_RUN=${ANALYTICS_BENCH_SECONDS:-10}
WORKERS=${ANALYTICS_BENCH_WORKERS:-4}

export VELMARS_SYSROOT=$(mktemp -d)
trap 'rm -rf "$VELMARS_SYSROOT"' EXIT

OUT=$("$TOOL" --seconds "$SECONDS_RUN" --workers "$WORKERS")
python3 - "$OUT" <<'PY'
import json, sys
r = json.loads(sys.argv[1])
print(f"pack one event ({r['params']} parameters, frame {r['frame_bytes']} bytes): {r['pack_us']:.1f} us")
print(f"unpack one verdict reply: {r['unpack_us']:.1f} us")
print(f"upload, {r['workers']} workers, {r['seconds']:.1f} s: {r['delivered']} delivered, {r['failed']} failed, "
      f"{r['requests_per_second']:.0f} requests/s")
print(f"service decode per request (Python): {r['service_decode_us']:.0f} us "
      f"= {r['service_decode_over_pack']:.1f} x our packing cost")
PY
