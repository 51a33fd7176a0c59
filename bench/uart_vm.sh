#!/usr/bin/env bash
# Keeping replies in step on a real kernel serial driver: line-step on the
# 8250 UART of an emulated machine (Debian's kernel under qemu-system-x86_64,
# scripts/ia32-vm.sh), whose second port is the station simulator's
# pseudo-terminal. QEMU applies the guest's rate to that pseudo-terminal and
# sends at it, and the simulator paces its replies at it and waits the
# request's own line time before answering, as a station on a wire does.
# Prints the Markdown rows of line-step (one per rate and variant).
#
# Usage: bench/uart_vm.sh [BUILD_DIR]   (default build-bench; line-step and
# optolink-sim built there). Exit 77 when qemu or a kernel is missing
# (scripts/install-cross-deps.sh installs them).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build-bench}")
sim=$build/tools/optolink-sim/optolink-sim
step=$build/bench/line-step
[[ -x $sim && -x $step ]] || { echo "uart_vm: build line-step and optolink-sim in $build first" >&2; exit 2; }
if ! command -v qemu-system-x86_64 >/dev/null || ! ls /boot/vmlinuz-*-amd64 >/dev/null 2>&1; then
  echo "uart_vm: qemu-system-x86_64 or a Debian amd64 kernel is missing" >&2
  exit 77
fi

work=$(mktemp -d /var/tmp/uart-vm.XXXXXX)
printf 'station 5 groups 12 34 5A 0F F2 37\n' >"$work/stations.txt"
"$sim" --paced --account-request-time "$work/stations.txt" >"$work/sim.out" &
sim_pid=$!
trap 'kill $sim_pid 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do [[ -s $work/sim.out ]] && break; sleep 0.05; done
pty=$(head -n1 "$work/sim.out")

IA32_VM_FORCE=1 IA32_VM_CPUS=1 IA32_VM_MEMORY=512 \
  IA32_VM_QEMU_ARGS="-chardev serial,id=uart1,path=$pty -serial chardev:uart1" \
  bash scripts/ia32-vm.sh bash -c "
    for baud in 9600 1200; do
      '$step' --device /dev/ttyS1 --baud \$baud --timeout-ms 50 --count ${UART_VM_COUNT:-20} --label 'UART (8250, emulated)'
    done" | tr -d '\r' | grep '^|'
