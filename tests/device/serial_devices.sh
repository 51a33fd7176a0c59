#!/usr/bin/env bash
# The driver on real kernel serial drivers: one boot of a small emulated
# machine (scripts/ia32-vm.sh: Debian's kernel under qemu-system-x86_64,
# the host's file system over 9p) with two serial devices, each wired to a
# station simulator on this machine's side:
#   - a second 16550 UART (the 8250 driver), the guest's /dev/ttyS1;
#   - an FTDI USB adapter on an xHCI controller (ftdi_sio), /dev/ttyUSB0.
# QEMU gives each device's rate and format to the simulator's
# pseudo-terminal, so the paced simulator follows the guest's baud. Inside
# the guest, tests/device/guest_checks.sh runs the device tests and qorctl
# on both. A control line (virtio-serial) lets the guest ask this side for
# the rate its end of the line has and for an unplug and replug of the
# adapter, done through the QEMU monitor.
#
# Usage: serial_devices.sh DEVICE_PORT_TEST QORCTL OPTOLINK_SIM
# Exit 0 passed, 1 failed, 77 skipped (no emulator or kernel, and no root
# to install them).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd -P)
project=$(cd "$here/../.." && pwd -P)
device_test=$(realpath "$1")
qorctl=$(realpath "$2")
sim=$(realpath "$3")

have_machine() {
  command -v qemu-system-x86_64 >/dev/null && command -v socat >/dev/null &&
    command -v cpio >/dev/null && [[ -x /bin/busybox ]] &&
    ls /boot/vmlinuz-*-amd64 >/dev/null 2>&1
}
if ! have_machine; then
  if [[ $(id -u) == 0 ]]; then
    bash "$project/scripts/install-deps.sh" qemu-system-x86 linux-image-amd64 busybox-static cpio socat
  fi
  have_machine || { echo "SKIP: qemu-system-x86, linux-image-amd64, busybox-static, cpio or socat missing"; exit 77; }
fi

# On the host's disk: the guest replaces /tmp with one of its own.
work=$(mktemp -d /var/tmp/doved-serial-devices.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  [[ -n ${KEEP_WORK:-} ]] || rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/stations.txt" <<'EOF'
station 5 groups 12 34 5A 0F F2 37
station 5 masks 00 00 00 00 FF FF
station 7 groups 01
EOF

# Started in this shell, not in a command substitution's, so that cleanup
# knows their process ids.
start_sim() {
  local name=$1
  "$sim" --paced --log "$work/stations.txt" >"$work/$name.out" 2>"$work/$name.log" &
  pids+=($!)
}
port_of() {
  local name=$1
  for _ in $(seq 100); do [[ -s $work/$name.out ]] && break; sleep 0.05; done
  head -n1 "$work/$name.out"
}
start_sim uart
start_sim usb
uart_pty=$(port_of uart)
usb_pty=$(port_of usb)
[[ $uart_pty == /dev/* && $usb_pty == /dev/* ]] || { echo "FAIL: a simulator printed no port"; exit 1; }

# The control line: QEMU's pipe chardev reads ctl.in and writes ctl.out.
mkfifo "$work/ctl.in" "$work/ctl.out"
monitor() { printf '%s\n' "$1" | socat - UNIX-CONNECT:"$work/monitor.sock" >>"$work/monitor.log" 2>&1; }
serve_control() {
  exec 3>"$work/ctl.in"
  local line
  while read -r line; do
    echo "$(date +%T.%N) control: $line" >>"$work/control.log"
    case $line in
      "rate uart") stty -F "$uart_pty" speed >&3 ;;
      "rate usb") stty -F "$usb_pty" speed >&3 ;;
      unplug) monitor "device_del ftdi" && echo ok >&3 || echo failed >&3 ;;
      replug) monitor "device_add usb-serial,chardev=usb1,id=ftdi,bus=xhci.0" && echo ok >&3 || echo failed >&3 ;;
      *) echo unknown >&3 ;;
    esac
  done <"$work/ctl.out"
}
serve_control &
pids+=($!)

echo "UART on $uart_pty, USB adapter on $usb_pty"
started=$(date +%s)
IA32_VM_FORCE=1 IA32_VM_MEMORY=${IA32_VM_MEMORY:-1024} \
  IA32_VM_QEMU_ARGS="-chardev serial,id=uart1,path=$uart_pty -serial chardev:uart1
    -device qemu-xhci,id=xhci -chardev serial,id=usb1,path=$usb_pty
    -device usb-serial,chardev=usb1,id=ftdi,bus=xhci.0
    -monitor unix:$work/monitor.sock,server,nowait
    -device virtio-serial-pci -chardev pipe,id=ctl,path=$work/ctl
    -device virtserialport,chardev=ctl,name=doved-control" \
  timeout 900 bash "$project/scripts/ia32-vm.sh" \
  bash "$here/guest_checks.sh" "$device_test" "$qorctl"
status=$?
echo "the emulated machine ran $(($(date +%s) - started)) s, exit status $status"
if ((status != 0)); then
  echo "--- control line"; cat "$work/control.log" 2>/dev/null
  echo "--- monitor errors"; grep -a -o -E "(Error|error|not found)[^(]*" "$work/monitor.log" 2>/dev/null
  echo "--- the UART's simulator (last 10 frames)"; tail -n 10 "$work/uart.log"
  echo "--- the adapter's simulator (last 10 frames)"; tail -n 10 "$work/usb.log"
  exit 1
fi
echo passed
