#!/bin/bash
# The whole chain on a real firmware: the test copy of the tool programs the
# example image into isp51-sim, which boots what it received in s51. The
# firmware reports the size and CRC-16 of the code it finds in its own code
# memory, so its output proves that the image arrived whole and runs.
#
# Usage: demo_test.sh SIM TOOL IMAGE LINK [GIVEN]
#   SIM    isp51-sim
#   TOOL   the copy of isp51 built with LINK as its port
#   IMAGE  the example firmware, a flat binary
#   LINK   the link to the simulator's pty that TOOL opens
#   GIVEN  what TOOL is given: IMAGE itself, or its Intel HEX file
set -u

if [ $# -ne 4 ] && [ $# -ne 5 ]; then
  echo "usage: $0 SIM TOOL IMAGE LINK [GIVEN]" >&2
  exit 2
fi
sim=$1 tool=$2 image=$3 link=$4 given=${5:-$3}

work=$(mktemp -d "${TMPDIR:-/tmp}/isp51-demo-test.XXXXXX") || exit 1
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill "$sim_pid" 2>/dev/null
    wait "$sim_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

show() {
  echo "--- $1:" >&2
  cat -A "$2" >&2
}

# CRC-16, polynomial 1021, initial value FFFF, no reflection: the firmware's.
crc16() {
  local crc=$((0xFFFF)) b i
  for b in $(od -An -v -tu1 "$1"); do
    crc=$((crc ^ (b << 8)))
    for i in 1 2 3 4 5 6 7 8; do
      if ((crc & 0x8000)); then
        crc=$((((crc << 1) ^ 0x1021) & 0xFFFF))
      else
        crc=$(((crc << 1) & 0xFFFF))
      fi
    done
  done
  printf '%04X' "$crc"
}

size=$(stat -c %s "$image") || exit 1
crc=$(crc16 "$image")

# A link left by a simulator that was killed would pass the wait below
# before the new one is up.
if [ -L "$link" ]; then rm -f "$link"; fi
"$sim" --link "$link" --boot --timeout 30 --out "$work/received.bin" \
  >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!

# The tool must not open the port before the simulator has put its link up.
for _ in $(seq 100); do
  [ -L "$link" ] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -L "$link" ]; then
  fail "isp51-sim put no link at $link"
  show "isp51-sim stderr" "$work/sim.err"
  exit 1
fi

"$tool" "$given" >"$work/tool.out" 2>"$work/tool.err"
tool_status=$?

# Booting ends when the firmware falls quiet; bound the wait all the same.
for _ in $(seq 600); do
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$sim_pid" 2>/dev/null; then
  fail "isp51-sim still running 60 s after the tool ended"
  sim_status=timeout
else
  wait "$sim_pid"
  sim_status=$?
fi
sim_pid=

[ "$tool_status" = 0 ] || fail "the tool exited with status $tool_status"
[ "$sim_status" = 0 ] || fail "isp51-sim exited with status $sim_status"

expect_line() {  # FILE LINE: LINE must be a whole line of FILE (CR ignored)
  tr -d '\r' <"$1" | grep -qxF -- "$2" || fail "missing line in $(basename "$1"): $2"
}
expect_text() {  # FILE TEXT: TEXT must appear in FILE
  grep -qF -- "$2" "$1" || fail "missing in $(basename "$1"): $2"
}

printf -v size5 '%05d' "$size"
expect_line "$work/tool.out" "(1) Load F/W [$given], size [$size5] Bytes "$'\t'"[ OK ]"
expect_line "$work/tool.out" "(2) Checking 8051 loader "$'\t\t\t'"[ OK ]"
expect_text "$work/tool.err" "(3) Programming ..."
expect_text "$work/tool.err" "[ OK ]"
expect_text "$work/tool.err" "(4) Done."

if ! cmp -s "$image" "$work/received.bin"; then
  fail "the image isp51-sim received differs from $image"
fi

expect_line "$work/sim.out" "Hello from the 8051"
expect_line "$work/sim.out" "Code: $size bytes, CRC-16 $crc"
expect_line "$work/sim.out" "Counting: 1 2 3 4 5 6 7 8 9 10"
expect_line "$work/sim.out" "Idle."

if [ "$failures" -ne 0 ]; then
  show "tool stdout" "$work/tool.out"
  show "tool stderr" "$work/tool.err"
  show "isp51-sim stdout" "$work/sim.out"
  show "isp51-sim stderr" "$work/sim.err"
  exit 1
fi
echo "the example firmware was programmed, booted and reported $size bytes, CRC-16 $crc"
