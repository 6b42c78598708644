#!/usr/bin/env bash
# Download throughput and memory of the gateway (POST /v1/download, then GET /v1/download/{id}
# through the local transfer client), each against a reference measured in the same run.
#
#   bench/download_throughput.sh [INSTALL_DIR]    (default ./install, made by
#                                                  "cmake --install build --prefix install")
#
# 1. One 2 GiB file (64 MiB of random bytes repeated) over plain HTTP/1.1, "curl -o /dev/null",
#    against the limit of a pipe-to-socket copy: the same transfer client writes the file into a
#    pipe, a helper splices the pipe into the socket (no copy through user space) behind a
#    minimal HTTP/1.1 head, and the same curl reads it. Bar: gateway >= 0.7 of the limit.
# 2. The same file over TLS, HTTP/1.1 and HTTP/2 (curl -k --http1.1 / --http2), against nginx
#    serving the file with the same TLS settings: one self-signed P-256 certificate, TLS 1.2-1.3,
#    the gateway's six ECDHE suites, curve P-256. Bar: >= 0.7 of nginx for each protocol.
# 3. A zip of 20 files of 50 MiB of log-like text at transferconfig.zip_compression=1 and =6
#    (one gateway each): MB/s of input, against "cat files | pigz -p N -1 > /dev/null" (and -6)
#    on the same bytes, N the machine's cores. Bar: >= 1.0 of pigz at both levels. Each zip is
#    checked with unzip -t once, outside the timed runs.
# 4. 100 downloads of 32 MiB at once, each client held to 1 MiB/s (curl --limit-rate 1M) so that
#    all run together: every download must complete with the right size and checksum, and the
#    gateway's resident memory while all 100 run (the largest VmRSS sampled while 100 transfer
#    clients and 100 connections are up), less its idle size, over 100 is the cost of one
#    download. Bar: < 1 MiB per download. The transfer clients are processes of their own and
#    are not counted. The loopback's socket buffers take some 10 MiB of each download at once,
#    and a transfer client ends when the rest fits into them: with 32 MiB all 100 clients live
#    together for about 20 s, long after the start-up burst that fills the buffers.
# 5. The transfer client alone ("trenk --mode recv /big.bin stdio-tar:// | cat > /dev/null")
#    beside a plain pipe copy of the file ("cat big.bin | cat > /dev/null"): shows whether the
#    client limits case 1. No bar.
# 6. Eight downloads of the 2 GiB file at once over plain HTTP/1.1, eight curls started together,
#    against eight pipe-to-socket copies of case 1 at once: total MB/s from the start of the
#    clients to the end of the last. Both sides keep both cores busy. Bar: gateway >= 0.9 of the
#    copies.
#
# Throughput is bytes of the file (of the input files for the zip) per wall-clock second, the
# time curl reports for the GET, or the pipeline's time; MB are 10^6 bytes. The server CPU per GB
# is printed beside it. Clients, servers and transfer clients share the machine's cores, so the
# script says how busy the machine was before it started; other work skews the figures.
# Everything runs from a temporary directory (the install tree is not changed) and everything
# started here is stopped on exit. Builds nothing. Missing tools come from
# scripts/setup-bench-deps (root). Needs about 4 GB of space under TMPDIR.
#
# Environment: BENCH_ROUNDS (default 3) repeats cases 1, 2, 3, 5 and 6, alternating which side
# goes first, and reports medians; case 4 runs once. BENCH_CASES picks cases by number (default
# "1 2 3 4 5 6"); bars of cases left out count as met.
# Exit status: 0 every bar met, 1 a bar missed, 2 a measurement could not be made.
# shellcheck disable=SC2317  # the steps of each comparison are called through pair()
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$repo/bench/lib.sh"
install_dir=${1:-$repo/install}
rounds=${BENCH_ROUNDS:-3}
helper=$repo/bench/download_throughput.py
api=/kestil/tolvane/v1/download
big_chunks=32          # of 64 MiB: 2 GiB
zip_files=20
zip_file_mib=50
many=100
many_file_mib=32
many_distinct=10
many_rate=1M
single_bar=0.7
tls_bar=0.7
zip_bar=1.0
zip_levels=(1 6)
parallel=8
parallel_bar=0.9
memory_bar_kib=1024

check_install_dir install_dir trenk-local/trenk
require_positive "$rounds" "BENCH_ROUNDS must be a positive number"
cases=" ${BENCH_CASES:-1 2 3 4 5 6} "
wanted() {  # case-number
  [[ $cases == *" $1 "* ]]
}
need_bench_tools nginx openssl curl python3 ss pgrep
require_tools pigz cksum unzip

# 100 downloads hold some 400 descriptors in the gateway and the shell.
raise_fd_limit || true

cores=$(nproc)
clock_ticks=$(getconf CLK_TCK)
start_work_dir
# The transfer client runs as root here, nginx's workers as this user: both must enter it.
chmod 755 "$work"

now_ns() {
  date +%s%N
}

cpu_per_gb() {  # ticks bytes: server CPU seconds per 10^9 bytes
  awk -v t="$1" -v hz="$clock_ticks" -v b="$2" 'BEGIN { printf "%.2f", t / hz / (b / 1e9) }'
}

# --- data ---------------------------------------------------------------------------------------
remote=$work/remote  # the directory that plays the remote server
mkdir -p "$remote/many"
head -c 64M /dev/urandom >"$work/chunk.bin"
for _ in $(seq "$big_chunks"); do cat "$work/chunk.bin"; done >"$remote/big.bin"
rm -f "$work/chunk.bin"
big_bytes=$(stat -c %s "$remote/big.bin")
python3 "$helper" text "$remote/zip" "$zip_files" "$zip_file_mib" || die "cannot write the text files"
mapfile -t zip_paths < <(find "$remote/zip" -type f -name 't*.txt' | sort)
zip_bytes=$(cat "${zip_paths[@]}" | wc -c)
# Distinct files for the concurrent downloads: slices of the big file at different offsets
# within its 64 MiB period, so that a download delivered to the wrong client is caught.
for i in $(seq 0 $((many_distinct - 1))); do
  dd if="$remote/big.bin" of="$remote/many/f$i.bin" bs=1M skip=$((i * 3)) count="$many_file_mib" \
    status=none
  cksum <"$remote/many/f$i.bin" >"$work/many-f$i.sum"
done
many_bytes=$(stat -c %s "$remote/many/f0.bin")
cat "$remote/big.bin" "${zip_paths[@]}" "$remote"/many/* >/dev/null  # into the page cache

# --- certificate --------------------------------------------------------------------------------
make_certificate

# --- gateway ------------------------------------------------------------------------------------
# A private install tree (lib.sh).
make_gateway_tree() {  # dir scheme
  make_transfer_gateway_tree "$1" "$2" 0 ${gateway_properties[@]+"${gateway_properties[@]}"}
}
gateway_properties=()

# Submits a download of the given sources (JSON strings); prints the transfer id.
submit() {  # base-url zip(true|false) source...
  local base=$1 zip=$2 paths="" source answer id
  shift 2
  for source in "$@"; do paths+="${paths:+,}{\"source\":\"$source\"}"; done
  answer=$(curl -sS -k --fail -H 'Content-Type: application/json' -X POST \
    -d "{\"transfer_spec\":{\"direction\":\"recv\",\"authentication\":\"token\",\"token\":\"t\",\"remote_host\":\"bench\",\"zip_required\":$zip,\"paths\":[$paths]}}" \
    "$base$api") || return 1
  id=$(sed -n 's/.*"transfer_spec_id":"\([^"]*\)".*/\1/p' <<<"$answer")
  [ -n "$id" ] || { echo "no transfer id in: $answer" >&2; return 1; }
  echo "$id"
}

# One GET with curl into /dev/null. Sets seconds and ticks (CPU of the given server processes);
# fails unless the answer is a 200 of the expected size (any size when empty) and HTTP version.
fetch() {  # url expected-size expected-version server-pids curl-options...
  local url=$1 size=$2 version=$3 before after out
  local -a server
  read -r -a server <<<"$4"
  shift 4
  before=$(cpu_ticks "${server[@]}")
  out=$(curl -sS -o /dev/null -w '%{http_code} %{size_download} %{time_total} %{http_version}' \
    "$@" "$url") || { echo "curl $url failed" >&2; return 1; }
  after=$(cpu_ticks "${server[@]}")
  read -r code got secs ver <<<"$out"
  if [ "$code" != 200 ] || { [ -n "$size" ] && [ "$got" != "$size" ]; } || [ "$ver" != "$version" ]; then
    echo "GET $url: status $code, $got bytes, HTTP/$ver (expected 200, ${size:-any} bytes, HTTP/$version)" >&2
    return 1
  fi
  seconds=$secs
  ticks=$((after - before))
}

declare -A rate cpu  # per key: the rounds' MB/s and server CPU s/GB, blank separated

record() {  # key bytes
  rate[$1]+="$(mbps "$2" "$seconds") "
  cpu[$1]+="$(cpu_per_gb "$ticks" "$2") "
}

gateway_get() {  # key base-url gateway-pid version zip expected-size curl-options -- source...
  local key=$1 base=$2 pid=$3 version=$4 zip=$5 size=$6 id
  shift 6
  local -a opts=()
  while [ "$1" != -- ]; do opts+=("$1"); shift; done
  shift
  id=$(submit "$base" "$zip" "$@") || die "submitting a download to the gateway failed"
  fetch "$base$api/$id" "$size" "$version" "$pid" "${opts[@]}" || die "$key: the gateway's download failed"
}

# --- servers ------------------------------------------------------------------------------------
start_gateway "$work/gateway-http" http
http_pid=$gateway_pid
http_base=http://127.0.0.1:$gateway_port
start_gateway "$work/gateway-https" https
https_pid=$gateway_pid
https_base=https://127.0.0.1:$gateway_port
# The zips at level 1 go through the plain gateway; level 6 has a gateway of its own.
declare -A zip_base zip_pid
zip_base[1]=$http_base
zip_pid[1]=$http_pid
if wanted 3; then
  gateway_properties=(transferconfig.zip_compression=6)
  start_gateway "$work/gateway-zip6" http
  gateway_properties=()
  zip_base[6]=http://127.0.0.1:$gateway_port
  zip_pid[6]=$gateway_pid
fi

nginx_port=$(free_port)
n=$work/nginx
write_nginx_conf "$n" 1024 <<EOF
  types { }
  default_type application/octet-stream;
  sendfile on;
  server {
    listen 127.0.0.1:$nginx_port ssl http2;
    root $remote;
$(nginx_tls_directives)
  }
EOF
start_nginx_conf "$n"
nginx_base=https://127.0.0.1:$nginx_port
wait_for_http "$nginx_base/many/f0.bin" -k --fail || true
mapfile -t nginx_workers < <(pgrep -P "$nginx_pid")
[ "${#nginx_workers[@]}" -gt 0 ] || die "nginx did not start: $(tail -n 5 "$n/logs/error.log")"
nginx_pids="$nginx_pid ${nginx_workers[*]}"

# Both TLS servers must agree on what they negotiate with curl, or the comparison is unfair.
tls_of() {  # url
  curl -sSkv -o /dev/null "$1" 2>&1 | sed -n 's/^\* SSL connection using //p' | head -n 1
}
gateway_tls=$(tls_of "$https_base$api/$(submit "$https_base" false /many/f0.bin)")
nginx_tls=$(tls_of "$nginx_base/many/f0.bin")
if [ -z "$gateway_tls" ] || [ "$gateway_tls" != "$nginx_tls" ]; then
  die "the TLS servers negotiate differently: gateway '$gateway_tls', nginx '$nginx_tls'"
fi

# The zip must be a valid archive of all the files; checked once, outside the timed runs.
zip_sources=()
for path in "${zip_paths[@]}"; do zip_sources+=("/zip/${path##*/}"); done
declare -A zip_out_bytes
for level in "${zip_levels[@]}"; do
  wanted 3 || break
  id=$(submit "${zip_base[$level]}" true "${zip_sources[@]}") || die "submitting the zip failed"
  curl -sS --fail -o "$work/check.zip" "${zip_base[$level]}$api/$id" ||
    die "the zip download (level $level) failed"
  unzip -tq "$work/check.zip" >"$work/unzip.log" 2>&1 ||
    die "the zip (level $level) is broken: $(cat "$work/unzip.log")"
  entries=$(unzip -Z1 "$work/check.zip" | wc -l)
  [ "$entries" -eq "$zip_files" ] || die "the zip holds $entries entries, not $zip_files"
  zip_out_bytes[$level]=$(stat -c %s "$work/check.zip")
  rm -f "$work/check.zip"
done

# --- pipe limit and transfer client alone ---------------------------------------------------------
trenk=$work/gateway-http/trenk/trenk
export KESTIL_SCP_TOKEN=bench

# Starts the transfer client writing the big file into a pipe that the helper splices into the
# socket of its one HTTP answer. Sets pipeline (its pid) and port.
start_pipe_copy() {  # name
  local port_file=$work/$1.port
  rm -f "$port_file"
  "$trenk" --mode recv /big.bin stdio-tar:// 2>"$work/$1-trenk.log" |
    python3 "$helper" pipe-server >"$port_file" 2>"$work/$1-server.log" &
  pipeline=$!
  track_pid "$pipeline"
  port=""
  for _ in $(seq 200); do
    port=$(head -n 1 "$port_file" 2>/dev/null || true)
    [ -n "$port" ] && return 0
    sleep 0.05
  done
  die "the pipe server did not start: $(cat "$work/$1-server.log")"
}

pipe_limit() {
  local key=$1 rc=0
  start_pipe_copy pipe
  fetch "http://127.0.0.1:$port/big.bin" "$big_bytes" 1.1 "" || rc=1
  wait "$pipeline" || rc=1
  forget_pid "$pipeline"
  [ "$rc" -eq 0 ] || die "the pipe-to-socket copy failed: $(cat "$work/pipe-server.log")"
  ticks=0
  record "$key" "$big_bytes"
}

# GETs every URL at once, one curl each, each expecting the big file. Sets seconds, from the
# start of the first curl to the end of the last; fails when any answer falls short.
fetch_at_once() {  # url...
  local i start end rc=0 pids=() urls=("$@")
  start=$(now_ns)
  for i in "${!urls[@]}"; do
    curl -sS --fail -o /dev/null -w '%{size_download}' "${urls[$i]}" >"$work/par$i.size" &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || rc=1
    [ "$(cat "$work/par$i.size")" = "$big_bytes" ] || rc=1
  done
  end=$(now_ns)
  seconds=$(awk -v ns=$((end - start)) 'BEGIN { printf "%.6f", ns / 1e9 }')
  return "$rc"
}

# Eight pipe-to-socket copies at once: the transfer clients fill their pipes first, then the
# clocked part starts all curls together. Sets seconds.
parallel_limit_run() {
  local i rc=0 pipelines=() urls=()
  for i in $(seq "$parallel"); do
    start_pipe_copy "pipe$i"
    pipelines+=("$pipeline")
    urls+=("http://127.0.0.1:$port/big.bin")
  done
  fetch_at_once "${urls[@]}" || rc=1
  for pid in "${pipelines[@]}"; do
    wait "$pid" || rc=1
    forget_pid "$pid"
  done
  [ "$rc" -eq 0 ] || die "a pipe-to-socket copy of the eight failed"
}

# Eight gateway downloads at once, submitted first; the clocked part starts all curls together.
# Sets seconds and ticks.
parallel_gateway_run() {
  local i urls=() before after id
  for i in $(seq "$parallel"); do
    id=$(submit "$http_base" false /big.bin) || die "submitting a download failed"
    urls+=("$http_base$api/$id")
  done
  before=$(cpu_ticks "$http_pid")
  fetch_at_once "${urls[@]}" || die "a gateway download of the eight failed"
  after=$(cpu_ticks "$http_pid")
  ticks=$((after - before))
}

timed_pipeline() {  # key command
  local start end
  start=$(now_ns)
  bash -o pipefail -c "$2" || die "$2 failed"
  end=$(now_ns)
  seconds=$(awk -v ns=$((end - start)) 'BEGIN { printf "%.6f", ns / 1e9 }')
  ticks=0
}

# --- rounds -------------------------------------------------------------------------------------
echo "Machine: $cores cores ($(cpu_model)), shared by"
echo "clients, servers and transfer clients. $(nginx -v 2>&1 | sed 's/.*: //'),"
echo "$(curl --version | head -n 1 | awk '{ print $1, $2 }'), $(pigz --version 2>&1)."
echo "TLS with curl, both servers: $gateway_tls."
report_busy "the figures" "; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo

# Runs the two steps of a comparison, the first first in odd rounds and last in even ones.
pair() {  # round step-a step-b
  if (($1 % 2)); then "$2"; "$3"; else "$3"; "$2"; fi
}

single_gateway() {
  gateway_get single.gateway "$http_base" "$http_pid" 1.1 false "$big_bytes" -- /big.bin
  record single.gateway "$big_bytes"
}
single_limit() { pipe_limit single.limit; }
h1_gateway() {
  gateway_get h1.gateway "$https_base" "$https_pid" 1.1 false "$big_bytes" -k --http1.1 -- /big.bin
  record h1.gateway "$big_bytes"
}
h1_nginx() {
  fetch "$nginx_base/big.bin" "$big_bytes" 1.1 "$nginx_pids" -k --http1.1 || die "nginx failed"
  record h1.nginx "$big_bytes"
}
h2_gateway() {
  gateway_get h2.gateway "$https_base" "$https_pid" 2 false "$big_bytes" -k --http2 -- /big.bin
  record h2.gateway "$big_bytes"
}
h2_nginx() {
  fetch "$nginx_base/big.bin" "$big_bytes" 2 "$nginx_pids" -k --http2 || die "nginx failed"
  record h2.nginx "$big_bytes"
}
zip_gateway() {
  gateway_get "zip$zip_level.gateway" "${zip_base[$zip_level]}" "${zip_pid[$zip_level]}" 1.1 true "" \
    -- "${zip_sources[@]}"
  record "zip$zip_level.gateway" "$zip_bytes"
}
zip_pigz() {
  timed_pipeline "zip$zip_level.pigz" "cat ${zip_paths[*]} | pigz -p $cores -$zip_level > /dev/null"
  rate[zip$zip_level.pigz]+="$(mbps "$zip_bytes" "$seconds") "
}
parallel_gateway() {
  parallel_gateway_run
  record parallel.gateway $((parallel * big_bytes))
}
parallel_limit() {
  parallel_limit_run
  ticks=0
  record parallel.limit $((parallel * big_bytes))
}
client_alone() {
  timed_pipeline client.trenk "'$trenk' --mode recv /big.bin stdio-tar:// | cat > /dev/null"
  rate[client.trenk]+="$(mbps "$big_bytes" "$seconds") "
}
client_cat() {
  timed_pipeline client.cat "cat '$remote/big.bin' | cat > /dev/null"
  rate[client.cat]+="$(mbps "$big_bytes" "$seconds") "
}

for round in $(seq "$rounds"); do
  if wanted 1; then pair "$round" single_gateway single_limit; fi
  if wanted 2; then
    pair "$round" h1_gateway h1_nginx
    pair "$round" h2_gateway h2_nginx
  fi
  if wanted 3; then
    for zip_level in "${zip_levels[@]}"; do pair "$round" zip_gateway zip_pigz; done
  fi
  if wanted 5; then pair "$round" client_alone client_cat; fi
  if wanted 6; then pair "$round" parallel_gateway parallel_limit; fi
done
stop_process "$https_pid"
stop_process "$nginx_pid"
stop_process "$http_pid"
[ -n "${zip_pid[6]:-}" ] && stop_process "${zip_pid[6]}"

# --- 100 downloads at once ----------------------------------------------------------------------
many_case() {
  # A fresh gateway: the throughput runs leave allocator arenas behind that would hide growth.
  start_gateway "$work/gateway-many" http
  many_pid=$gateway_pid
  many_port=$gateway_port
  many_base=http://127.0.0.1:$many_port
  id=$(submit "$many_base" false /many/f0.bin) || die "submitting a download failed"
  curl -sS --fail -o /dev/null "$many_base$api/$id" || die "the warm-up download failed"
  sleep 0.5
  idle_kib=$(rss_kib "$many_pid")

  mkdir -p "$work/many"
  ids=()
  for i in $(seq 0 $((many - 1))); do
    id=$(submit "$many_base" false "/many/f$((i % many_distinct)).bin") ||
      die "submitting download $i failed"
    ids+=("$id")
  done
  client_pids=()
  for i in $(seq 0 $((many - 1))); do
    (
      set +e
      curl -sS --fail --limit-rate "$many_rate" "$many_base$api/${ids[$i]}" 2>"$work/many/$i.err" |
        cksum >"$work/many/$i.sum"
      echo "${PIPESTATUS[0]}" >"$work/many/$i.rc"
    ) &
    client_pids+=($!)
    track_pid $!
  done
  peak_kib=0
  full_samples=0
  most_running=0
  while :; do
    alive=0
    for pid in "${client_pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=$((alive + 1)); done
    [ "$alive" -eq 0 ] && break
    connections=$(ss -Htn state established "( sport = :$many_port )" | wc -l)
    children=$(pgrep -c -P "$many_pid" || true)
    kib=$(rss_kib "$many_pid")
    running=$((connections < children ? connections : children))
    [ "$running" -gt "$most_running" ] && most_running=$running
    if [ "$connections" -ge "$many" ] && [ "$children" -ge "$many" ]; then
      full_samples=$((full_samples + 1))
      [ "$kib" -gt "$peak_kib" ] && peak_kib=$kib
    fi
    sleep 0.2
  done
  for pid in "${client_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
    forget_pid "$pid"
  done
  stop_process "$many_pid"

  for i in $(seq 0 $((many - 1))); do
    if [ "$(cat "$work/many/$i.rc" 2>/dev/null)" = 0 ] &&
      cmp -s "$work/many/$i.sum" "$work/many-f$((i % many_distinct)).sum"; then
      many_ok=$((many_ok + 1))
    else
      many_failed+=("$i")
    fi
  done
}
many_ok=0
many_failed=()
if wanted 4; then many_case; fi

# --- report -------------------------------------------------------------------------------------
status=0

line() {  # label key [with-cpu]
  # shellcheck disable=SC2086
  printf '  %-34s %8.1f MB/s' "$1" "$(median ${rate[$2]})"
  if [ -n "${3:-}" ]; then
    # shellcheck disable=SC2086
    printf '   server CPU %5.2f s/GB' "$(median ${cpu[$2]})"
  fi
  if [ "$rounds" -gt 1 ]; then printf '   (rounds: %s)' "${rate[$2]% }"; fi
  echo
}

ratio_line() {  # label key-a key-b bar
  local a b r
  # shellcheck disable=SC2086
  a=$(median ${rate[$2]})
  # shellcheck disable=SC2086
  b=$(median ${rate[$3]})
  r=$(ratio "$a" "$b")
  check_bar "$r >= $4"
  echo "  $1 $r (bar >= $4) $verdict"
}

echo "Medians of $rounds round(s); MB = 10^6 bytes."
if wanted 1; then
echo
echo "1. One file of $((big_bytes >> 20)) MiB, HTTP/1.1, curl -o /dev/null"
line "gateway" single.gateway cpu
line "limit: client | splice to socket" single.limit
ratio_line "ratio gateway/limit" single.gateway single.limit "$single_bar"
fi
if wanted 2; then
echo
echo "2. The same file over TLS ($gateway_tls), curl -k"
line "HTTP/1.1 gateway" h1.gateway cpu
line "HTTP/1.1 nginx" h1.nginx cpu
ratio_line "ratio gateway/nginx, HTTP/1.1" h1.gateway h1.nginx "$tls_bar"
line "HTTP/2 gateway" h2.gateway cpu
line "HTTP/2 nginx" h2.nginx cpu
ratio_line "ratio gateway/nginx, HTTP/2" h2.gateway h2.nginx "$tls_bar"
fi
if wanted 3; then
for level in "${zip_levels[@]}"; do
echo
echo "3. Zip of $zip_files files of $zip_file_mib MiB of log-like text, level $level, MB/s of input"
echo "   (the zip is $(awk -v o="${zip_out_bytes[$level]}" -v i="$zip_bytes" 'BEGIN { printf "%.1f", 100 * o / i }')% of the input)"
line "gateway" "zip$level.gateway" cpu
line "cat files | pigz -p $cores -$level > /dev/null" "zip$level.pigz"
ratio_line "ratio gateway/pigz" "zip$level.gateway" "zip$level.pigz" "$zip_bar"
done
fi
if wanted 4; then
echo
echo "4. $many downloads of $((many_bytes >> 20)) MiB at once, curl --limit-rate $many_rate"
echo "  complete, right size and checksum     $many_ok of $many${many_failed[*]:+ (failed: ${many_failed[*]})}"
echo "  samples with all $many running          $full_samples (most running at once: $most_running)"
printf '  gateway VmRSS idle                  %8.1f MiB\n' "$(awk -v k="$idle_kib" 'BEGIN { print k / 1024 }')"
if [ "$full_samples" -gt 0 ]; then
  per_kib=$(awk -v p="$peak_kib" -v i="$idle_kib" -v n="$many" 'BEGIN { printf "%.1f", (p - i) / n }')
  printf '  gateway VmRSS, all %d running      %8.1f MiB\n' "$many" "$(awk -v k="$peak_kib" 'BEGIN { print k / 1024 }')"
  check_bar "$per_kib < $memory_bar_kib"
  echo "  per download                        $per_kib KiB (bar < $memory_bar_kib KiB) $verdict"
else
  echo "  never sampled with all $many running: FAIL"
  status=1
fi
if [ "$many_ok" -ne "$many" ]; then
  echo "  not every download completed intact: FAIL"
  for i in "${many_failed[@]:0:3}"; do
    echo "    download $i: exit $(cat "$work/many/$i.rc" 2>/dev/null || echo '?'), $(cat "$work/many/$i.err")"
  done
  status=1
fi
fi
if wanted 5; then
echo
echo "5. The transfer client alone, $((big_bytes >> 20)) MiB into a pipe"
line "trenk --mode recv | cat > /dev/null" client.trenk
line "cat file | cat > /dev/null" client.cat
fi
if wanted 6; then
echo
echo "6. $parallel downloads of $((big_bytes >> 20)) MiB at once, plain HTTP/1.1, total MB/s"
line "gateway" parallel.gateway cpu
line "$parallel pipe-to-socket copies" parallel.limit
ratio_line "ratio gateway/copies" parallel.gateway parallel.limit "$parallel_bar"
fi
exit "$status"
