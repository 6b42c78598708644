#!/usr/bin/env bash
# Upload throughput and memory of the gateway's WebSocket upload protocols, through the local
# transfer client, each against a reference measured in the same run.
#
#   bench/upload_throughput.sh [INSTALL_DIR [BUILD_DIR]]
#       INSTALL_DIR (default ./install) from "cmake --install build --prefix install";
#       BUILD_DIR (default ./build) holds bench/ws_upload and bench/tcp_pipe_sink, built with
#       cmake -DTOLVANE_BENCH=ON ... && cmake --build build --target ws_upload tcp_pipe_sink
#
# One client for every side: bench/ws_upload (C++, Beast), one process per upload, with the file
# data precomputed as masked frames before its clock starts, so that it costs next to nothing.
# The transfer client stores the uploads under its root, where the file names are symbolic links
# to /dev/null: nothing reaches a disk.
# 1. 2 GiB through /kestil/tolvane/v2/upload/ (transfer spec, file header, binary messages of
#    64 KiB; progress answers read as they come, until TRANSFER_COMPLETE; then "{}" and close
#    1000), against
#    - the limit of a TCP-to-pipe copy: the same client sends the same frames to
#      bench/tcp_pipe_sink, which answers the WebSocket handshake and then splices the socket
#      into a pipe whose reader splices it into /dev/null. Bar: gateway >= 0.7 of the limit.
#    - websocketd passing the same stream to "cat > /dev/null" (binary mode; the client ends
#      with a close handshake, which websocketd answers once cat has ended). Bar: gateway >= 2x.
# 2. The same 2 GiB through /kestil/tolvane/v1/upload/ (transfer spec, then slices of 1 MiB in
#    base64 inside JSON text messages, each answered with "end upload" before the next goes;
#    the gateway hangs up once the transfer client has the whole file). Bar: >= 0.5 of /v2.
# 3. 100 /v2 uploads at once, each sending one 64 KiB message every 100 ms (9.4 MiB, about 15 s
#    each): every upload must complete, and the gateway's resident memory while all 100 run (the
#    largest VmRSS sampled while 100 transfer clients and 100 connections are up), less its idle
#    size, over 100 is the cost of one upload; the same for its PSS. Bar: <= 256 KiB per upload,
#    for both. The transfer clients are processes of their own and are not counted.
#
# Throughput is bytes of the file per wall-clock second, from the client's connect to the end
# the protocol defines (the completion answer, the hang-up, the close); MB are 10^6 bytes. Beside
# it, per GB of file: the CPU of the server process (the gateway's or websocketd's without their
# children, the pipe sink's own) and the client's. The pipe sink checks that it received exactly
# the bytes the client sent; before the rounds, one upload of 64 MiB through each protocol
# measured into a real file, and one through websocketd into "wc -c", check that every byte
# arrives. Clients, servers and transfer clients share the machine's cores, so the script says
# how busy the machine was before it started. Everything runs from a temporary directory (the
# install tree is not changed) and everything started here is stopped on exit. Builds nothing.
# Missing tools come from scripts/setup-bench-deps (root).
#
# Environment: BENCH_ROUNDS (default 3) repeats cases 1 and 2, turning the order of the sides
# around every round, and reports medians; case 3 runs once. BENCH_CASES picks cases by number
# (default "1 2 3"); bars of cases left out count as met (case 2 alone still measures /v2).
# Exit status: 0 every bar met, 1 a bar missed, 2 a measurement could not be made.
# shellcheck disable=SC2317  # the sides of each round are called through run_sides()
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$repo/bench/lib.sh"
install_dir=${1:-$repo/install}
build_dir=${2:-$repo/build}
rounds=${BENCH_ROUNDS:-3}
big_bytes=$((2048 << 20))
check_bytes=$((64 << 20))
many=100
many_period_ms=100
many_bytes=$((150 * 64 << 10))  # 150 messages of 64 KiB: 15 s at one message per 100 ms
limit_bar=0.7
websocketd_bar=2
slice_bar=0.5
memory_bar_kib=256

check_install_dir install_dir trenk-local/trenk
client=$build_dir/bench/ws_upload
sink=$build_dir/bench/tcp_pipe_sink
for program in "$client" "$sink"; do
  [ -x "$program" ] || die "no $program (configure $build_dir with -DTOLVANE_BENCH=ON and build the targets ws_upload and tcp_pipe_sink)"
done
require_positive "$rounds" "BENCH_ROUNDS must be a positive number"
cases=" ${BENCH_CASES:-1 2 3} "
wanted() {  # case-number
  [[ $cases == *" $1 "* ]]
}
need_bench_tools websocketd python3 ss pgrep

# 100 uploads hold some 500 descriptors in the gateway.
raise_fd_limit || true

cores=$(nproc)
clock_ticks=$(getconf CLK_TCK)
start_work_dir
# The transfer client runs as root here: it must enter the work directory.
chmod 755 "$work"

ticks_seconds() {  # ticks
  awk -v t="$1" -v hz="$clock_ticks" 'BEGIN { printf "%.3f", t / hz }'
}

per_gb() {  # seconds bytes: seconds per 10^9 bytes
  awk -v s="$1" -v b="$2" 'BEGIN { printf "%.2f", s / (b / 1e9) }'
}

field() {  # name line: the value of name=value in a line of the client or the sink
  sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"
}

# --- the remote directory -----------------------------------------------------------------------
# Upload targets are links to /dev/null, which the transfer client opens and splices into like a
# file. A target that is no longer a link would let the next run write gigabytes to disk.
remote=$work/remote
mkdir -p "$remote/up" "$remote/many" "$remote/check"
link_targets() {  # dir name...
  local dir=$1 name
  shift
  for name in "$@"; do
    rm -f "${dir:?}/$name"
    ln -s /dev/null "$dir/$name"
  done
}
check_links() {  # dir
  local path
  for path in "$1"/*; do
    [ -L "$path" ] || { rm -f "$path"; die "the transfer client replaced the link $path"; }
  done
}
link_targets "$remote/up" big.bin
many_names=()
for i in $(seq 0 $((many - 1))); do many_names+=("slow$i.bin"); done
link_targets "$remote/many" "${many_names[@]}"

# --- gateway ------------------------------------------------------------------------------------
# A private install tree (lib.sh). Uploads take their progress and completion from the transfer
# client's reports, so the management port is a real one.
make_gateway_tree() {  # dir scheme
  make_transfer_gateway_tree "$1" "$2" "$(free_port)" serverconfig.max_message_size=16777216
}

# Runs one client; sets out to its result line. Fails with its diagnostics, or after ten minutes:
# a server that loses bytes leaves the client waiting for the completion for ever.
upload() {  # label client-argument...
  local label=$1 log=$work/client.log
  shift
  run_tracked "$log" timeout -k 5 600 "$client" "$@" || die "$label failed: $(tail -n 3 "$log")"
  out=$(grep '^bytes=' "$log" | tail -n 1)
  [ -n "$out" ] || die "$label printed no result: $(tail -n 3 "$log")"
}

declare -A rate cpu client_cpu  # per key: the rounds' figures, blank separated

record() {  # key server-cpu-seconds: the figures of the client's last upload
  rate[$1]+="$(mbps "$big_bytes" "$(field seconds "$out")") "
  cpu[$1]+="$(per_gb "$2" "$big_bytes") "
  client_cpu[$1]+="$(per_gb "$(field client_cpu "$out")" "$big_bytes") "
}

# --- servers and checks, outside the timed runs -------------------------------------------------
wait_for_port() {  # port
  for _ in $(seq 100); do
    ss -Htln "( sport = :$1 )" | grep -q . && return 0
    sleep 0.1
  done
  return 1
}

# Starts websocketd on a free port with the shell command as its program. Sets websocketd_pid
# and websocketd_port.
start_websocketd() {  # log command
  websocketd_port=$(free_port)
  websocketd --port="$websocketd_port" --address=127.0.0.1 --binary --loglevel=error \
    sh -c "$2" >"$1" 2>&1 &
  websocketd_pid=$!
  track_pid "$websocketd_pid"
  wait_for_port "$websocketd_port" || die "websocketd did not start: $(cat "$1")"
}

if wanted 1 || wanted 2; then
  start_gateway "$work/gateway" http
  gw_pid=$gateway_pid
  gw_port=$gateway_port
  # Every byte reaches the transfer client through the protocols measured...
  protocols=(header)
  if wanted 2; then protocols+=(slice); fi
  for protocol in "${protocols[@]}"; do
    rm -f "$remote/check/$protocol.bin"
    upload "a /$protocol check upload" "$protocol" "$gw_port" "$check_bytes" /check "$protocol.bin"
    got=$(stat -c %s "$remote/check/$protocol.bin" 2>/dev/null || echo none)
    [ "$got" = "$check_bytes" ] || die "the $protocol check upload stored $got bytes, not $check_bytes"
    rm -f "$remote/check/$protocol.bin"
  done
fi
if wanted 1; then
  # ...and through websocketd, which answers the close only once its program has ended.
  start_websocketd "$work/websocketd-count.log" "wc -c > '$work/websocketd.count'; :"
  upload "the websocketd check upload" stream "$websocketd_port" "$check_bytes" / close
  got=$(cat "$work/websocketd.count" 2>/dev/null || echo none)
  [ "$got" = "$check_bytes" ] ||
    die "websocketd passed on $got bytes, not $check_bytes, before its close"
  stop_process "$websocketd_pid"
  # Not "exec cat": websocketd ends the session as soon as its program's standard output closes,
  # and a shell that redirects its last command would close it at once.
  start_websocketd "$work/websocketd.log" 'cat > /dev/null; :'
fi

# --- the sides ----------------------------------------------------------------------------------
side_gateway() {  # key protocol
  local before after
  before=$(cpu_ticks "$gw_pid")
  upload "the /$1 upload" "$2" "$gw_port" "$big_bytes" /up big.bin
  after=$(cpu_ticks "$gw_pid")
  check_links "$remote/up"
  record "$1" "$(ticks_seconds $((after - before)))"
}

side_v2() { side_gateway v2 header; }
side_v1() { side_gateway v1 slice; }

side_limit() {
  local sink_out=$work/sink.out sink_pid port="" result wire
  rm -f "$sink_out"
  "$sink" >"$sink_out" 2>"$work/sink.err" &
  sink_pid=$!
  track_pid "$sink_pid"
  for _ in $(seq 200); do
    port=$(field port "$(head -n 1 "$sink_out" 2>/dev/null)")
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || die "the pipe sink did not start: $(cat "$work/sink.err")"
  upload "the upload to the pipe sink" stream "$port" "$big_bytes" / eof
  wait "$sink_pid" || die "the pipe sink failed: $(cat "$work/sink.err")"
  forget_pid "$sink_pid"
  result=$(grep '^bytes=' "$sink_out" || true)
  wire=$(field wire "$out")
  [ "$(field bytes "$result")" = "$wire" ] ||
    die "the pipe sink received $(field bytes "$result") bytes, the client sent $wire"
  record limit "$(field cpu "$result")"
}

side_websocketd() {
  local before after
  before=$(cpu_ticks "$websocketd_pid")
  upload "the upload to websocketd" stream "$websocketd_port" "$big_bytes" / close
  after=$(cpu_ticks "$websocketd_pid")
  record websocketd "$(ticks_seconds $((after - before)))"
}

# Runs the sides in the given order in odd rounds and in the reverse order in even ones.
run_sides() {  # round side...
  local round=$1 i
  shift
  local sides=("$@")
  if ((round % 2)); then
    for i in "${sides[@]}"; do "$i"; done
  else
    for ((i = ${#sides[@]} - 1; i >= 0; i--)); do "${sides[$i]}"; done
  fi
}

# --- rounds -------------------------------------------------------------------------------------
echo "Machine: $cores cores ($(cpu_model)), shared by clients, servers and transfer clients."
echo "websocketd $(dpkg-query -W -f='${Version}' websocketd 2>/dev/null || echo '(version unknown)')."
report_busy "the figures" "; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo

sides=()
if wanted 1 || wanted 2; then sides+=(side_v2); fi
if wanted 1; then sides+=(side_limit side_websocketd); fi
if wanted 2; then sides+=(side_v1); fi
if [ "${#sides[@]}" -gt 0 ]; then
  for round in $(seq "$rounds"); do run_sides "$round" "${sides[@]}"; done
fi
if wanted 1; then stop_process "$websocketd_pid"; fi
if wanted 1 || wanted 2; then stop_process "$gw_pid"; fi

# --- 100 uploads at once ------------------------------------------------------------------------
many_case() {
  # A fresh gateway: the throughput runs leave allocator arenas behind that would hide growth.
  start_gateway "$work/gateway-many" http
  many_pid=$gateway_pid
  many_port=$gateway_port
  upload "the warm-up upload" header "$many_port" "$check_bytes" /up big.bin
  sleep 0.5
  idle_kib=$(rss_kib "$many_pid")
  idle_pss_kib=$(pss_kib "$many_pid")

  timeout -k 5 120 "$client" many "$many_port" "$many" "$many_bytes" /many "$many_period_ms" \
    >"$work/many.out" 2>"$work/many.err" &
  local client_pid=$!
  track_pid "$client_pid"
  peak_kib=0
  peak_pss_kib=0
  full_samples=0
  most_running=0
  local connections children kib pss running
  while kill -0 "$client_pid" 2>/dev/null; do
    connections=$(ss -Htn state established "( sport = :$many_port )" | wc -l)
    children=$(pgrep -c -P "$many_pid" || true)
    kib=$(rss_kib "$many_pid")
    pss=$(pss_kib "$many_pid")
    running=$((connections < children ? connections : children))
    [ "$running" -gt "$most_running" ] && most_running=$running
    if [ "$connections" -ge "$many" ] && [ "$children" -ge "$many" ]; then
      full_samples=$((full_samples + 1))
      [ "$kib" -gt "$peak_kib" ] && peak_kib=$kib
      [ "$pss" -gt "$peak_pss_kib" ] && peak_pss_kib=$pss
    fi
    sleep 0.2
  done
  many_rc=0
  wait "$client_pid" || many_rc=$?
  forget_pid "$client_pid"
  check_links "$remote/many"
  stop_process "$many_pid"
  many_result=$(grep '^count=' "$work/many.out" || true)
  [ -n "$many_result" ] ||
    die "the $many uploads printed no result (exit status $many_rc): $(tail -n 3 "$work/many.err")"
  many_completed=$(field completed "$many_result")
}
if wanted 3; then many_case; fi

# --- report -------------------------------------------------------------------------------------
status=0

line() {  # label key [server-cpu]
  # shellcheck disable=SC2086
  printf '  %-44s %8.1f MB/s' "$1" "$(median ${rate[$2]})"
  if [ -n "${3:-}" ]; then
    # shellcheck disable=SC2086
    printf '   server CPU %5.2f s/GB' "$(median ${cpu[$2]})"
  fi
  # shellcheck disable=SC2086
  printf '   client CPU %5.2f s/GB' "$(median ${client_cpu[$2]})"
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

echo "Medians of $rounds round(s); MB = 10^6 bytes; CPU per GB of file."
if wanted 1 || wanted 2; then
  echo
  echo "1. One file of $((big_bytes >> 20)) MiB, binary messages of 64 KiB"
  line "gateway /v2 (header protocol)" v2 cpu
fi
if wanted 1; then
  line "limit: socket | splice to pipe | /dev/null" limit cpu
  line "websocketd | cat > /dev/null" websocketd cpu
  ratio_line "ratio gateway/limit" v2 limit "$limit_bar"
  ratio_line "ratio gateway/websocketd" v2 websocketd "$websocketd_bar"
fi
if wanted 2; then
  echo
  echo "2. The same file in slices of 1 MiB, base64 in JSON, each acknowledged"
  line "gateway /v1 (slice protocol)" v1 cpu
  ratio_line "ratio /v1 / /v2" v1 v2 "$slice_bar"
fi
if wanted 3; then
  mib() { awk -v k="$1" 'BEGIN { printf "%8.1f MiB", k / 1024 }'; }
  per_upload() { awk -v p="$1" -v i="$2" -v n="$many" 'BEGIN { printf "%.1f", (p - i) / n }'; }
  echo
  echo "3. $many /v2 uploads at once, one 64 KiB message per $many_period_ms ms," \
    "$((many_bytes >> 10)) KiB each"
  row() { printf '  %-44s %s\n' "$1" "$2"; }
  row "completed (TRANSFER_COMPLETE, close 1000)" "$many_completed of $many"
  row "samples with all $many running" "$full_samples (most running at once: $most_running)"
  row "gateway idle" "VmRSS $(mib "$idle_kib")   PSS $(mib "$idle_pss_kib")"
  if [ "$full_samples" -gt 0 ]; then
    row "gateway, all $many running" "VmRSS $(mib "$peak_kib")   PSS $(mib "$peak_pss_kib")"
    per_kib=$(per_upload "$peak_kib" "$idle_kib")
    check_bar "$per_kib <= $memory_bar_kib"
    row "per upload, VmRSS" "$per_kib KiB (bar <= $memory_bar_kib KiB) $verdict"
    per_kib=$(per_upload "$peak_pss_kib" "$idle_pss_kib")
    check_bar "$per_kib <= $memory_bar_kib"
    row "per upload, PSS" "$per_kib KiB (bar <= $memory_bar_kib KiB) $verdict"
  else
    echo "  never sampled with all $many running: FAIL"
    status=1
  fi
  if [ "$many_rc" -ne 0 ] || [ "$many_completed" != "$many" ]; then
    echo "  not every upload completed: FAIL ($(head -n 1 "$work/many.err"))"
    status=1
  fi
fi
exit "$status"
