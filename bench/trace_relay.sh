#!/usr/bin/env bash
# What qorctl's --trace relay adds to one exchange: the same watch of one
# byte gate (one data query and its 44-character reply a cycle) with and
# without --trace, against the simulator on a pseudo-terminal, unpaced and
# paced at 9600 baud; three runs each.
#   bash bench/trace_relay.sh              builds into build-bench/
#   BUILD=build/dev bash bench/trace_relay.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build-bench}
cycles_unpaced=${CYCLES:-2000}
cycles_paced=$(( ${CYCLES:-2000} / 20 ))
if [[ -z ${BUILD:-} ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOVED_TESTS=OFF >/dev/null
  cmake --build "$build" -j "${JOBS:-2}" --target qorctl optolink-sim
fi
qorctl=$build/qorctl
sim=$build/tools/optolink-sim/optolink-sim
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "station 1 groups 00 00 5A" > "$work/stations.txt"

# Mean milliseconds per cycle of one watch run of $cycles cycles.
per_cycle() {
  local port=$1; shift
  local start end
  start=$(date +%s%N)
  "$qorctl" watch 01CA --interval 0 --count "$cycles" --port "$port" --timeout 200 "$@" >"$work/watch.out" 2>&1 || { echo "qorctl failed:" >&2; tail -3 "$work/watch.out" >&2; }
  end=$(date +%s%N)
  awk -v ns=$((end - start)) -v n="$cycles" 'BEGIN { printf "%.3f", ns / 1e6 / n }'
}

echo "load before the run: $(cut -d' ' -f1-3 /proc/loadavg); cycles a run: $cycles_unpaced unpaced, $cycles_paced paced"
printf "%-12s %-4s %-10s %-10s %s\n" "line" "run" "plain ms" "trace ms" "added ms"
for line in unpaced paced-9600; do
  options=()
  cycles=$cycles_unpaced
  if [[ $line == paced-9600 ]]; then options=(--paced --account-request-time); cycles=$cycles_paced; fi
  rm -f "$work/port"
  "$sim" "${options[@]}" "$work/stations.txt" >"$work/port" &
  simulator=$!
  for _ in 1 2 3 4 5 6 7 8 9 10; do [[ -s $work/port ]] && break; sleep 0.1; done
  port=$(head -1 "$work/port")
  for run in 1 2 3; do
    plain=$(per_cycle "$port")
    traced=$(per_cycle "$port" --trace-file "$work/trace.txt")
    printf '%-12s %-4s %-10s %-10s %s\n' "$line" "$run" "$plain" "$traced" "$(awk -v a="$traced" -v b="$plain" 'BEGIN { printf "%.3f", a - b }')"
  done
  kill "$simulator"
  wait "$simulator" 2>/dev/null || true
done
