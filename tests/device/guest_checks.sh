#!/usr/bin/env bash
# Inside the emulated machine of tests/device/serial_devices.sh: loads the
# USB serial drivers, then on the UART (/dev/ttyS1) and the FTDI adapter
# (/dev/ttyUSB0) runs the device tests (DEVICE_PORT_TEST) and qorctl
# against the host's station simulators. One line per check; exit status 1
# when any failed.
#
# Usage: guest_checks.sh DEVICE_PORT_TEST QORCTL
set -uo pipefail
device_test=$1
qorctl=$2
failed=0
pass() { echo "PASS: $*"; }
fail() {
  echo "FAIL: $*"
  failed=1
}
check() {  # check NAME EXPECTED GOT
  if [[ $3 == "$2" ]]; then pass "$1"; else fail "$1: expected
$2
got
$3"; fi
}
millis() { echo $(($(date +%s%N) / 1000000)); }

# The USB host controller and the adapter's driver, each after those it
# needs (the host's modules, shared with the guest); the control line.
for module in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio virtio_console; do
  modprobe "$module" || fail "modprobe $module"
done
control=
for _ in $(seq 200); do
  for port in /sys/class/virtio-ports/*; do
    [[ -r $port/name && $(cat "$port/name") == doved-control ]] && control=/dev/${port##*/}
  done
  [[ -n $control && -e /dev/ttyUSB0 && -e $control ]] && break
  sleep 0.1
done
[[ -e /dev/ttyUSB0 ]] || { fail "no /dev/ttyUSB0"; dmesg | tail -n 20; exit 1; }
[[ -n $control ]] || { fail "no control line"; exit 1; }
dmesg | grep -E "Detected FT|ttyS1|attached to ttyUSB0" | sed 's/^/kernel: /'
# Before any open: the adapter's latency timer as the device reported it
# (the device tests check that it reads 1 while the driver has the port).
echo "ttyUSB0 latency_timer before the first open: $(cat /sys/bus/usb-serial/devices/ttyUSB0/latency_timer)"

for device in ttyS1 ttyUSB0; do
  kind=uart
  [[ $device == ttyUSB* ]] && kind=usb
  echo "=== /dev/$device ($kind)"

  # The serial layer and the driver on the device.
  if DOVED_DEVICE=/dev/$device DOVED_DEVICE_KIND=$kind DOVED_CONTROL=$control \
    "$device_test" --gtest_brief=1; then
    pass "$device: device tests"
  else
    fail "$device: device tests"
  fi

  run() { "$qorctl" --port "$device" "$@" 2>>/tmp/qorctl.err; }

  got=$(run info)
  if [[ $got == *"context size  708 bytes"* && $got == *"Electromatic DUPLINE"* ]]; then
    pass "$device: info"
  else
    fail "$device: info: $got"
  fi

  check "$device: reads of every gate kind" 'GATE     KIND      VALUE                                   RESULT
05AA:16  block     18,52,90,15,242,55,0,0,0,0,0,0,0,0,0,0  0 ok
05CA     byte      90                                      0 ok
05C4     bit       1                                       0 ok
05EC     compound  -1237                                   0 ok
07AA     byte      1                                       0 ok' \
    "$(run --timeout 200 read 05AA:16 05CA 05C4 05EC 07AA)"

  for baud in 19200 57600; do
    check "$device: read at $baud" "90 0 ok" \
      "$(run --baud "$baud" --timeout 200 read 05CA | awk 'NR == 2 { print $3, $4, $5 }')"
  done

  # Writes, each read back: a byte, a bit of it, a block.
  run --timeout 200 write 05CA=77 >/dev/null || fail "$device: write 05CA=77"
  check "$device: byte write read back" 77 "$(run --timeout 200 read 05CA | awk 'NR == 2 { print $3 }')"
  run --timeout 200 write 05C0=1 >/dev/null || fail "$device: write 05C0=1"
  check "$device: bit write read back" "1 205" \
    "$(run --timeout 200 read 05C0 05CA | awk 'NR > 1 { printf "%s%s", sep, $3; sep = " " }')"
  run --timeout 200 write 05AA:3=1,2,3 >/dev/null || fail "$device: block write"
  check "$device: block write read back" 1,2,3,15,242,55,0,0,0,0,0,0,0,0,0,0 \
    "$(run --timeout 200 read 05AA:16 | awk 'NR == 2 { print $3 }')"

  # A silent station: four attempts, each waiting the whole time-out.
  started=$(millis)
  got=$(run --timeout 300 read 09AA | awk 'NR == 2 { print $4, $5 }')
  elapsed=$(($(millis) - started))
  echo "$device: a silent station's read took $elapsed ms (4 attempts of 300 ms)"
  check "$device: silent station fails" "2 failed:" "$got"
  ((elapsed >= 1200)) || fail "$device: a silent station's read ended after $elapsed ms, before 4 time-outs"

  started=$(millis)
  got=$(run --timeout 60 scan | tail -n1)
  echo "$device: scan took $(($(millis) - started)) ms"
  check "$device: scan" "2 stations answered: 05 07" "$got"
done

if ((failed)); then
  echo "--- qorctl's stderr (last 20)"
  tail -n 20 /tmp/qorctl.err
  exit 1
fi
echo "all checks passed"
