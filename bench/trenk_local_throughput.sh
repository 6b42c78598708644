#!/usr/bin/env bash
# Throughput of the local transfer client against plain pipes on the same machine, same run.
#
#   bench/trenk_local_throughput.sh [TRENK_BINARY]   (default build/trenk-local/trenk)
#
# Makes a 2 GiB file under a temporary root (removed on exit), reads it once into the page
# cache, then runs both legs BENCH_ROUNDS times (default 5), alternating which side goes first:
#   recv: "trenk --mode recv /big stdio-tar://"            against  "cat big", both read by the
#         same consumer (dd of=/dev/null bs=1M), so that only the producer differs
#   send: "stdio-tar header + cat big | trenk --mode send"  against  "cat big | cat > copy"
# and prints the medians in MiB/s with the ratio trenk/baseline. The client must never be the
# bottleneck: the bar is a recv ratio of at least 0.9 (run-to-run noise on a shared machine is
# about that size). The send leg is bound by the file system's write speed on both sides and is
# reported without a bar. Exit status: 0 bar met, 1 missed, 2 could not measure.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
binary=${1:-$repo/build/trenk-local/trenk}
rounds=${BENCH_ROUNDS:-5}
size_mib=${BENCH_SIZE_MIB:-2048}
[[ -x $binary ]] || { echo "throughput: no executable at $binary" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/trenk-throughput.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/remote/in" "$work/remote/out" "$work/plain"
cp "$binary" "$work/bin/trenk"
echo "root=$work/remote" > "$work/bin/kestil.conf"
dd if=/dev/urandom of="$work/remote/in/big" bs=1M count="$size_mib" status=none
cat "$work/remote/in/big" > /dev/null
bytes=$(stat -c %s "$work/remote/in/big")
export KESTIL_SCP_TOKEN=bench

# Sets seconds to the time one pipeline, given as a string, took; a failing pipeline ends the
# measurement (not in a command substitution, where the exit would only end the subshell).
timed() {
  local start end
  start=$(date +%s.%N)
  bash -o pipefail -c "$1" || { echo "throughput: failed: $1" >&2; exit 2; }
  end=$(date +%s.%N)
  seconds=$(echo "$end - $start" | bc -l)
}
mibs() { echo "$bytes / 1048576 / $1" | bc -l; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

sink="dd of=/dev/null bs=1M status=none"
header="printf 'File: big\nSize: $bytes\n\n'"
recv_base() {
  timed "cat '$work/remote/in/big' | $sink"
  mibs "$seconds" >> "$work/recv.base"
}
recv_trenk() {
  timed "'$work/bin/trenk' --mode recv /in/big stdio-tar:// | $sink"
  mibs "$seconds" >> "$work/recv.trenk"
}
# Each copy starts after the previous one's write-back, so none pays for another's.
send_base() {
  sync
  timed "cat '$work/remote/in/big' | cat > '$work/plain/big'"
  mibs "$seconds" >> "$work/send.base"
  rm -f "$work/plain/big"
}
send_trenk() {
  sync
  timed "{ $header; cat '$work/remote/in/big'; } |
         '$work/bin/trenk' --mode send stdio-tar:// /out"
  mibs "$seconds" >> "$work/send.trenk"
  rm -f "$work/remote/out/big"
}
for ((i = 0; i < rounds; i++)); do
  # Alternating which side goes first keeps a drift of the machine's load out of the ratio.
  if ((i % 2 == 0)); then
    recv_base; recv_trenk; send_base; send_trenk
  else
    recv_trenk; recv_base; send_trenk; send_base
  fi
done

status=0
for leg in recv send; do
  base=$(median < "$work/$leg.base")
  trenk=$(median < "$work/$leg.trenk")
  ratio=$(echo "$trenk / $base" | bc -l)
  printf '%s: trenk %.0f MiB/s, baseline %.0f MiB/s, ratio %.2f (median of %d)\n' \
    "$leg" "$trenk" "$base" "$ratio" "$rounds"
  if [[ $leg == recv ]] && (( $(echo "$ratio < 0.9" | bc -l) )); then status=1; fi
done
exit $status
