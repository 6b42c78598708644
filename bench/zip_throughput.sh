#!/usr/bin/env bash
# Compression throughput of the streamed zip writer (zlib raw Deflate, CRC-32, zip framing, fed in
# 1024-byte pieces as downloads feed it) against gzip on the same bytes.
#
#   bench/zip_throughput.sh [BUILD_DIR]    (default ./build; the program comes from
#                                           cmake -DTOLVANE_BENCH=ON ... && cmake --build BUILD_DIR
#                                           --target zip_throughput)
#
# Input: BENCH_MIB MiB (default 512) of a fixed mix, seven parts log- and prose-like text to one
# part random bytes, made once by the program and kept in a temporary file. The zip writer reads
# it into memory before its clock starts and writes into a sink that only counts; gzip reads the
# file from the page cache and writes its output to a file beside it.
# For levels 1 and 6: MB/s of the zip writer and of "gzip -1" / "gzip -6", and the ratio
# zip/gzip. Bar: ratio >= 0.8 at both levels. The MB/s that the bar uses are bytes per second of
# CPU time (user + system) of the compressing process: the machine's cores are shared, and wall
# time would measure the neighbours. Wall-clock figures are printed beside them.
#
# Environment: BENCH_MIB (default 512); BENCH_ROUNDS (default 1) repeats the measurements,
# alternating zip writer and gzip, and reports medians.
# Exit status: 0 every bar met, 1 a bar missed, 2 a measurement could not be made.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$repo/bench/lib.sh"
build_dir=${1:-$repo/build}
mib=${BENCH_MIB:-512}
rounds=${BENCH_ROUNDS:-1}
ratio_bar=0.8
levels=(1 6)
median_decimals=3

program=$build_dir/bench/zip_throughput
[ -x "$program" ] || die "no $program (configure $build_dir with -DTOLVANE_BENCH=ON and build the target zip_throughput)"
require_positive "$mib" "BENCH_MIB must be a positive number"
require_positive "$rounds" "BENCH_ROUNDS must be a positive number"
require_tools gzip

start_work_dir

input=$work/input.bin
"$program" generate "$input" "$mib" || die "cannot write the input"
bytes=$(stat -c %s "$input")
cat "$input" >/dev/null  # into the page cache before gzip's first run

echo "Machine: $(nproc) cores ($(cpu_model))."
echo "$(gzip --version | head -n 1); zlib $(awk '/define ZLIB_VERSION /{ gsub(/"/, ""); print $3 }' \
  /usr/include/zlib.h 2>/dev/null || echo '?')."
echo "Input: $mib MiB ($bytes bytes), 7/8 text-like, 1/8 random; zip entries of 64 MiB."
report_busy "wall-clock figures"
echo

declare -A cpu wall out
for _ in $(seq "$rounds"); do
  for level in "${levels[@]}"; do
    line=$("$program" zip "$input" "$level") || die "the zip writer failed at level $level"
    [[ $line =~ wall=([0-9.]+)\ cpu=([0-9.]+)\ in=([0-9]+)\ out=([0-9]+) ]] ||
      die "unexpected output: $line"
    [ "${BASH_REMATCH[3]}" = "$bytes" ] || die "the zip writer read ${BASH_REMATCH[3]} bytes"
    wall[zip.$level]+="${BASH_REMATCH[1]} "
    cpu[zip.$level]+="${BASH_REMATCH[2]} "
    out[zip.$level]=${BASH_REMATCH[4]}

    times=$( { TIMEFORMAT='%R %U %S'; time gzip "-$level" -c "$input" >"$work/out.gz"; } 2>&1) ||
      die "gzip -$level failed: $times"
    read -r real user sys <<<"$times"
    wall[gzip.$level]+="$real "
    cpu[gzip.$level]+="$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.3f", u + s }') "
    out[gzip.$level]=$(stat -c %s "$work/out.gz")
    rm -f "$work/out.gz"
  done
done

status=0
printf '%-10s %12s %12s %10s\n' "" "MB/s (CPU)" "MB/s (wall)" "output"
for level in "${levels[@]}"; do
  for tool in zip gzip; do
    # shellcheck disable=SC2086
    c=$(median ${cpu[$tool.$level]})
    # shellcheck disable=SC2086
    w=$(median ${wall[$tool.$level]})
    declare "rate_$tool=$(mbps "$bytes" "$c")"
    label="zip $level"
    [ "$tool" = gzip ] && label="gzip -$level"
    printf '%-10s %12s %12s %9s%%\n' "$label" "$(mbps "$bytes" "$c")" "$(mbps "$bytes" "$w")" \
      "$(awk -v o="${out[$tool.$level]}" -v b="$bytes" 'BEGIN { printf "%.1f", 100 * o / b }')"
  done
  # shellcheck disable=SC2154  # set by declare above
  ratio=$(ratio "$rate_zip" "$rate_gzip")
  check_bar "$ratio >= $ratio_bar"
  echo "  ratio zip/gzip at level $level: $ratio (bar >= $ratio_bar) $verdict"
  echo
done
exit "$status"
