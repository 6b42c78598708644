#!/usr/bin/env bash
# Compression throughput of the streamed zip writer (zlib raw Deflate, CRC-32, zip framing, fed in
# 1024-byte pieces as downloads feed it) against gzip and pigz on the same bytes.
#
#   bench/zip_throughput.sh [BUILD_DIR]    (default ./build; the program comes from
#                                           cmake -DTOLVANE_BENCH=ON ... && cmake --build BUILD_DIR
#                                           --target zip_throughput)
#
# Input: BENCH_MIB MiB (default 512) of a fixed mix, seven parts log- and prose-like text to one
# part random bytes, made once by the program and kept in a temporary file. The zip writer reads
# it into memory before its clock starts and writes into a sink that only counts; gzip and pigz
# read the file from the page cache and write their output to a file beside it.
# For levels 1 and 6, two comparisons:
# - one core: the zip writer compressing on its own thread against "gzip -1" / "gzip -6", in
#   bytes per second of CPU time (user + system) of the compressing process, so that neighbours
#   on the shared cores do not count. Bar: ratio >= 0.8.
# - all cores: the zip writer with a worker for each of the N processors against "pigz -p N",
#   in bytes per wall-clock second, since both are meant to fill the machine. Bar: ratio >= 1.0.
#
# Environment: BENCH_MIB (default 512); BENCH_ROUNDS (default 1) repeats the measurements,
# alternating the programs, and reports medians.
# Exit status: 0 every bar met, 1 a bar missed, 2 a measurement could not be made.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$repo/bench/lib.sh"
build_dir=${1:-$repo/build}
mib=${BENCH_MIB:-512}
rounds=${BENCH_ROUNDS:-1}
cpu_bar=0.8
wall_bar=1.0
levels=(1 6)
median_decimals=3

program=$build_dir/bench/zip_throughput
[ -x "$program" ] || die "no $program (configure $build_dir with -DTOLVANE_BENCH=ON and build the target zip_throughput)"
require_positive "$mib" "BENCH_MIB must be a positive number"
require_positive "$rounds" "BENCH_ROUNDS must be a positive number"
require_tools gzip pigz
cores=$(nproc)

start_work_dir

input=$work/input.bin
"$program" generate "$input" "$mib" || die "cannot write the input"
bytes=$(stat -c %s "$input")
cat "$input" >/dev/null  # into the page cache before the first run

echo "Machine: $cores cores ($(cpu_model))."
echo "$(gzip --version | head -n 1); $(pigz --version 2>&1); zlib $(awk '/define ZLIB_VERSION /{ gsub(/"/, ""); print $3 }' \
  /usr/include/zlib.h 2>/dev/null || echo '?')."
echo "Input: $mib MiB ($bytes bytes), 7/8 text-like, 1/8 random; zip entries of 64 MiB."
report_busy "wall-clock figures"
echo

declare -A cpu wall out

zip_run() {  # key level threads
  local line
  line=$("$program" zip "$input" "$2" "$3") || die "the zip writer failed at level $2 ($3 threads)"
  [[ $line =~ wall=([0-9.]+)\ cpu=([0-9.]+)\ in=([0-9]+)\ out=([0-9]+) ]] ||
    die "unexpected output: $line"
  [ "${BASH_REMATCH[3]}" = "$bytes" ] || die "the zip writer read ${BASH_REMATCH[3]} bytes"
  wall[$1]+="${BASH_REMATCH[1]} "
  cpu[$1]+="${BASH_REMATCH[2]} "
  out[$1]=${BASH_REMATCH[4]}
}

tool_run() {  # key command...
  local key=$1 times real user sys
  shift
  times=$( { TIMEFORMAT='%R %U %S'; time "$@" -c "$input" >"$work/out.gz"; } 2>&1) ||
    die "$* failed: $times"
  read -r real user sys <<<"$times"
  wall[$key]+="$real "
  cpu[$key]+="$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.3f", u + s }') "
  out[$key]=$(stat -c %s "$work/out.gz")
  rm -f "$work/out.gz"
}

for _ in $(seq "$rounds"); do
  for level in "${levels[@]}"; do
    zip_run "zip1.$level" "$level" 1
    tool_run "gzip.$level" gzip "-$level"
    zip_run "zipN.$level" "$level" "$cores"
    tool_run "pigz.$level" pigz -p "$cores" "-$level"
  done
done

status=0
printf '%-16s %12s %12s %10s\n' "" "MB/s (CPU)" "MB/s (wall)" "output"
for level in "${levels[@]}"; do
  for tool in zip1 gzip zipN pigz; do
    # shellcheck disable=SC2086
    c=$(median ${cpu[$tool.$level]})
    # shellcheck disable=SC2086
    w=$(median ${wall[$tool.$level]})
    declare "cpu_rate_$tool=$(mbps "$bytes" "$c")" "wall_rate_$tool=$(mbps "$bytes" "$w")"
    case $tool in
      zip1) label="zip $level, 1 thread" ;;
      zipN) label="zip $level, $cores threads" ;;
      gzip) label="gzip -$level" ;;
      pigz) label="pigz -p $cores -$level" ;;
    esac
    printf '%-16s %12s %12s %9s%%\n' "$label" "$(mbps "$bytes" "$c")" "$(mbps "$bytes" "$w")" \
      "$(awk -v o="${out[$tool.$level]}" -v b="$bytes" 'BEGIN { printf "%.1f", 100 * o / b }')"
  done
  # shellcheck disable=SC2154  # set by declare above
  ratio=$(ratio "$cpu_rate_zip1" "$cpu_rate_gzip")
  check_bar "$ratio >= $cpu_bar"
  echo "  one core, zip/gzip at level $level (CPU time): $ratio (bar >= $cpu_bar) $verdict"
  # shellcheck disable=SC2154  # set by declare above
  ratio=$(ratio "$wall_rate_zipN" "$wall_rate_pigz")
  check_bar "$ratio >= $wall_bar"
  echo "  all cores, zip/pigz at level $level (wall clock): $ratio (bar >= $wall_bar) $verdict"
  echo
done
exit "$status"
