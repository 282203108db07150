#!/usr/bin/env bash
# Runs every fuzz target of a fuzzing build tree at the same time, each for
# SECONDS, and prints per target how long it ran, how many inputs it
# executed and how it ended. Exit status 1 when any target found something
# (its input is kept under <build>/fuzz-runs/<target>/) or did not run.
#   fuzz/run_fuzzers.sh BUILD_DIR SECONDS
set -uo pipefail

build=${1:?usage: run_fuzzers.sh BUILD_DIR SECONDS}
seconds=${2:?usage: run_fuzzers.sh BUILD_DIR SECONDS}
source_dir=$(cd "$(dirname "$0")" && pwd)
runs="$build/fuzz-runs"

mapfile -t targets < <(find "$build/fuzz" -maxdepth 1 -type f -name '*_fuzz' -perm -u+x | sort)
if [ ${#targets[@]} -eq 0 ]; then
  echo "run_fuzzers: no fuzz targets in $build/fuzz" >&2
  exit 1
fi

# Seconds between an input's start and the verdict "time-out".
per_input_timeout=${FUZZ_INPUT_TIMEOUT:-25}

pids=()
for program in "${targets[@]}"; do
  name=$(basename "$program")
  dir="$runs/$name"
  rm -rf "$dir/artifacts"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  seeds=()
  [ -d "$source_dir/corpus/$name" ] && seeds=("$source_dir/corpus/$name")
  (
    start=$(date +%s.%N)
    # New inputs go to the run's own corpus; the committed seeds are only read.
    "$program" -max_total_time="$seconds" -timeout="$per_input_timeout" -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "$dir/corpus" "${seeds[@]}" \
      >"$dir/log" 2>&1
    echo $? >"$dir/status"
    end=$(date +%s.%N)
    echo "$start $end" | awk '{printf "%.0f\n", $2 - $1}' >"$dir/seconds"
  ) &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done

failed=0
printf '%-28s %9s %14s  %s\n' target seconds executions result
for program in "${targets[@]}"; do
  name=$(basename "$program")
  dir="$runs/$name"
  status=$(cat "$dir/status" 2>/dev/null || echo 1)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  [ -z "$execs" ] && execs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$dir/log" | tail -1)
  artifact=$(find "$dir/artifacts" -type f | head -1)
  if [ "$status" = 0 ] && [ -z "$artifact" ]; then
    result="ok, no crash, leak or time-out"
  else
    failed=1
    kind="failed (exit $status)"
    case "$(basename "${artifact:-none}")" in
      crash-*) kind=crash ;;
      leak-*) kind=leak ;;
      timeout-*) kind=time-out ;;
      oom-*) kind=out-of-memory ;;
    esac
    result="$kind: ${artifact:-see $dir/log}"
  fi
  printf '%-28s %9s %14s  %s\n' "$name" "$(cat "$dir/seconds" 2>/dev/null)" "${execs:-?}" "$result"
done
exit $failed
