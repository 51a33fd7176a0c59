#!/usr/bin/env bash
# The driver behind a network-attached serial port, the way many
# installations reach a bus: the station simulator on its pseudo-terminal,
# served over TCP on 127.0.0.1 by ser2net with its default settings (a raw
# tcp accepter, chardelay on, so replies arrive late and in bursts), and on
# the host's side a pseudo-terminal made by socat. qorctl reads, writes
# with short time-outs and scans through the chain; the simulator's frame
# log shows what reached the stations.
#
# Usage: ser2net_chain.sh QORCTL OPTOLINK_SIM
# Exit 0 passed, 1 failed, 77 skipped (ser2net or socat not installed).
set -uo pipefail
qorctl=$1
sim=$2

for tool in ser2net socat python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  [[ -n ${KEEP_WORK:-} ]] || rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

# Station 5: groups A 0x12, B 0x34, C 0x5A, D 0x0F, E 0xF2, F 0x37 and masks
# on E and F, so that a mask reply taken for a data reply shows in A and B.
cat >"$work/stations.txt" <<'EOF'
station 5 groups 12 34 5A 0F F2 37
station 5 masks 00 00 00 00 FF FF
station 7 groups 01
EOF

"$sim" --paced --log "$work/stations.txt" >"$work/sim.out" 2>"$work/sim.log" &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/sim.out ]] && break; sleep 0.05; done
station_pty=$(head -n1 "$work/sim.out")
[[ $station_pty == /dev/* ]] || { echo "FAIL: the simulator printed no port"; exit 1; }

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/ser2net.yaml" <<EOF
connection: &station
    accepter: tcp,127.0.0.1,$port
    connector: serialdev,$station_pty,9600n81,local
EOF
ser2net -n -c "$work/ser2net.yaml" -P "$work/ser2net.pid" >"$work/ser2net.out" 2>&1 &
pids+=($!)

# socat gives up when ser2net does not listen yet: try again.
for _ in $(seq 50); do
  socat PTY,link="$work/line",raw,echo=0 TCP:127.0.0.1:"$port" 2>>"$work/socat.out" &
  socat_pid=$!
  for _ in $(seq 20); do [[ -e $work/line ]] && break; sleep 0.05; done
  if [[ -e $work/line ]] && kill -0 "$socat_pid" 2>/dev/null; then
    pids+=("$socat_pid")
    break
  fi
  wait "$socat_pid" 2>/dev/null
  sleep 0.1
done
[[ -e $work/line ]] || { echo "FAIL: socat made no line"; cat "$work/socat.out"; exit 1; }
device=$(readlink -f "$work/line")
line=${device#/dev/}
echo "simulator on $station_pty, ser2net on 127.0.0.1:$port, socat's line $device"

run() { "$qorctl" --port "$line" "$@" 2>>"$work/qorctl.err"; }

# Reads of every gate kind.
expected='GATE     KIND      VALUE                                   RESULT
05AA:16  block     18,52,90,15,242,55,0,0,0,0,0,0,0,0,0,0  0 ok
05CA     byte      90                                      0 ok
05C4     bit       1                                       0 ok
05EC     compound  -1237                                   0 ok
07AA     byte      1                                       0 ok'
got=$(run --timeout 200 read 05AA:16 05CA 05C4 05EC 07AA)
[[ $got == "$expected" ]] || fail "reads: expected
$expected
got
$got"

# Ten single writes and two bit writes with a 50 ms time-out: the replies
# come late and in bursts. Whatever each reports, every write frame that
# reached the station carries groups A and B as they are, and the station's
# other groups never change.
done_count=0
for value in 1 2 3 4 5 6 7 8 9 10; do
  if run --timeout 50 write "05CA=$value" >/dev/null; then done_count=$((done_count + 1)); fi
done
for value in 1 0; do run --timeout 50 write "05C0=$value" >/dev/null; done
echo "single writes reported done: $done_count of 10"
write_frames=$(grep -o '<- s@E[@-O][@-O]B@@@[^ ]*' "$work/sim.log" | grep -v '<- s@E@@' || true)
[[ -n $write_frames ]] || fail "no write frame reached the station"
while read -r _ frame; do
  [[ $frame == s@E@CB@@@ABCD* ]] || fail "a write frame carried other groups: $frame"
done <<<"$write_frames"
got=$(run --timeout 200 read 05AA:16 | awk 'NR == 2 { print $3 }')
IFS=, read -r -a groups <<<"$got"
want=(18 52 - 15 242 55 0 0 0 0 0 0 0 0 0 0)
for g in "${!want[@]}"; do
  [[ ${want[$g]} == - ]] && continue
  [[ ${groups[$g]:-} == "${want[$g]}" ]] || fail "group $g is ${groups[$g]:-missing} after the writes, not ${want[$g]}: $got"
done

# A block write, read back.
run --timeout 200 write 05AA:3=1,2,3 >/dev/null || fail "the block write failed"
got=$(run --timeout 200 read 05AA:16 | awk 'NR == 2 { print $3 }')
[[ $got == 1,2,3,15,242,55,0,0,0,0,0,0,0,0,0,0 ]] || fail "after the block write: $got"

# A scan with a 50 ms time-out finds exactly the simulated stations.
scan=$(run --timeout 50 scan)
[[ $(tail -n1 <<<"$scan") == "2 stations answered: 05 07" ]] || fail "scan: $(tail -n1 <<<"$scan")"
grep -E '^station ' <<<"$scan" | grep -vE '^station 0[57] ' && fail "scan listed a station that is not there"
if grep -E 'rejected|wrong|Bad Plc' "$work/qorctl.err" "$work/sim.log" >/dev/null; then
  fail "out-of-step lines: $(grep -E 'rejected|wrong|Bad Plc' "$work/qorctl.err" | head -n3)"
fi

if ((failed)); then
  echo "--- qorctl's stderr"; tail -n 20 "$work/qorctl.err"
  echo "--- the simulator's frame log (last 30)"; tail -n 30 "$work/sim.log"
  exit 1
fi
echo "passed"
