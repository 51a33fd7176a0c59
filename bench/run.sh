#!/usr/bin/env bash
# Builds and runs the benchmark program, then draws the plot:
#   bash bench/run.sh            full run (some 5 minutes), writes bench/RESULTS.md and bench/latency.png
#   bash bench/run.sh --quick    short smoke run, writes into build-bench/ only
#   bash bench/run.sh --gateway  the gateway's part alone (some 2 minutes), its section of bench/RESULTS.md replaced
#   bash bench/run.sh --modbus   the gateway's Modbus TCP part alone (some 40 s after the build), its section replaced
#   bash bench/run.sh --in-step  section 5 alone (some 2 minutes: a pseudo-terminal and an emulated UART), replaced
# Installs what a fresh Debian machine lacks (scripts/install-deps.sh, with
# libmodbus-dev for the yardstick, gnuplot-nox for the plot, pkg-config to
# find libmodbus).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-bench
jobs=${JOBS:-2}

bash scripts/install-deps.sh libmodbus-dev gnuplot-nox pkg-config

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DDOVED_BENCH=ON -DDOVED_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target doved-bench doved-gateway-bench doved-modbus-bench doved-gateway line-step optolink-sim

# The gateway's section comes last in RESULTS.md, after the driver's.
gateway_bench() {
  "$build/bench/doved-gateway-bench" --results "$1" "${@:2}"
}

# The Modbus TCP server's section comes after the gateway's.
modbus_bench() {
  "$build/bench/doved-modbus-bench" --results "$1" "${@:2}"
}

# Replies in step: what the discard before each request and the wait for
# the request to leave cost, on a pseudo-terminal and on an emulated UART.
in_step_section() {
  local results=$1 count=$2
  {
  echo
  echo "## 5. Replies in step: the discard before a request, the wait for it to leave"
  echo
  echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC'); load average $(cut -d' ' -f1 /proc/loadavg) at the start of the section."
  echo
  echo "\`line-step\` (\`bench/line_step.cpp\`) sends station 5's data query $count times per row through the serial layer: \`DiscardPending\` (one \`tcflush\`), \`PortWrite\`, then one of three waits for the first reply character, taking turns: *drain*, \`WaitSent\` (one \`tcdrain\`) and then the time-out, as the driver does; *estimate*, no \`WaitSent\` but the time-out plus the request's line time; *neither*, the time-out from the return of the write, as before. The station is \`optolink-sim --paced --account-request-time\`: it answers at the line's rate after the request's own line time, as a station at the end of a wire does. On the pseudo-terminal nothing is on a wire, so its line time stands for a device server's far end (ser2net's UART), which the host cannot see. The UART is the 8250 of an emulated machine (\`bench/uart_vm.sh\`: Debian's kernel under qemu-system-x86_64, TCG), its second port the simulator's pseudo-terminal; QEMU sends at the guest's rate. Medians; time-out 50 ms."
  echo
  echo "| Port | Baud | Time-out ms | Wait | DiscardPending µs | PortWrite ms | WaitSent ms | Write to first reply character ms | First character within the wait |"
  echo "|---|---|---|---|---|---|---|---|---|"
  printf 'station 5 groups 12 34 5A 0F F2 37\n' >"$build/in-step-stations.txt"
  "$build/tools/optolink-sim/optolink-sim" --paced --account-request-time "$build/in-step-stations.txt" >"$build/in-step-sim.out" &
  sim_pid=$!
  for _ in $(seq 100); do [[ -s $build/in-step-sim.out ]] && break; sleep 0.05; done
  for baud in 9600 1200; do
    "$build/bench/line-step" --device "$(head -n1 "$build/in-step-sim.out")" --baud "$baud" --timeout-ms 50 \
      --count "$count" --label "pseudo-terminal"
  done
  kill "$sim_pid"
  UART_VM_COUNT=$count bash bench/uart_vm.sh "$build" || echo "| (UART not measured: bench/uart_vm.sh exited $?) | | | | | | | | |"
  echo
  echo "The driver waits with *drain*: where the platform can tell (a real UART's transmitter, an FTDI adapter's; the kernel waits until the transmitter is empty), the reply time-out counts from the end of the request, and where it cannot (a pseudo-terminal, QEMU's 16550, which hands each character to its backend at once, so its transmitter is empty as soon as the write returns) \`tcdrain\` returns at once and costs one system call. There, as with *neither*, the time-out has to cover a line the host cannot see: at 1200 baud the request's 100 ms on the far wire exceed a 50 ms time-out, which *estimate* would cover. The driver does not estimate: the far end of a device server may run at another rate than the one the host asked for, and on every port the estimate would lengthen each failed attempt by the request's line time. A failed attempt costs at most the request's line time where the platform waits for it, one time-out per missing character and the 100 ms pause. Remote ports and emulated UARTs want a time-out that covers the far line (through ser2net, 200 ms or more)."
  } >>"$results"
}

if [[ ${1:-} == --gateway ]]; then
  echo "load before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
  sed -i '/^## 6\. doved-gateway/,$d' "$root/bench/RESULTS.md"
  gateway_bench "$root/bench/RESULTS.md"
  modbus_bench "$root/bench/RESULTS.md"
  exit 0
fi

if [[ ${1:-} == --in-step ]]; then
  # Section 5 alone, put back in its place before the gateway's.
  section=$build/in-step-section.md
  : >"$section"
  in_step_section "$section" 20
  sed -i '1d' "$section"  # its leading blank line
  sed -i '/^## 5\. Replies in step/,/^## 6\. /{/^## 6\. /!d}' "$root/bench/RESULTS.md"
  awk -v file="$section" '/^## 6\. /{while ((getline line < file) > 0) print line; print ""} {print}' \
    "$root/bench/RESULTS.md" >"$build/RESULTS.new" && mv "$build/RESULTS.new" "$root/bench/RESULTS.md"
  exit 0
fi

if [[ ${1:-} == --modbus ]]; then
  echo "load before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
  sed -i '/^## 7\. doved-gateway as a Modbus TCP server/,$d' "$root/bench/RESULTS.md"
  modbus_bench "$root/bench/RESULTS.md"
  exit 0
fi

if [[ ${1:-} == --quick ]]; then
  out=$build/bench-quick
  mkdir -p "$out"
  results=$out/RESULTS.md
  "$build/bench/doved-bench" --quick --results "$results" --data "$out/latency.dat" \
    --command "bash bench/run.sh --quick"
  in_step_section "$results" 5
  gateway_bench "$out/RESULTS.md" --quick
  modbus_bench "$out/RESULTS.md" --quick
else
  out=$root/bench
  echo "load before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
  results=$out/RESULTS.md
  "$build/bench/doved-bench" --results "$results" --data "$out/latency.dat" \
    --command "bash bench/run.sh"
  in_step_section "$results" 20
  gateway_bench "$out/RESULTS.md"
  modbus_bench "$out/RESULTS.md"
fi

gnuplot -e "data='$out/latency.dat'; output='$out/latency.png'" bench/latency.gp
echo "results: $out/RESULTS.md, plot: $out/latency.png"
