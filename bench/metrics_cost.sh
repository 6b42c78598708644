#!/usr/bin/env bash
# What the metrics cost the JSON API: GET /kestil/tolvane/v1/info over HTTP/1.1 keep-alive
# (wrk -t2 -c64 -d10s) against two gateways of one install tree, one without a metrics address
# (nothing is counted) and one with it (every request, connection and transfer counted), scraped
# once a second over one keep-alive connection during its runs, fifteen times as often as
# Prometheus scrapes by default.
#
#   bench/metrics_cost.sh [INSTALL_DIR]    (default ./install)
#
# The runs alternate between the two gateways, each first in every other round. Each round gives the ratio of the two rates; the
# result is the median of those ratios (paired runs: a burst of other work on the machine moves
# both of a round, not one). The server CPU time per request of each gateway is reported beside.
# Bar: requests per second with metrics / without >= 0.98.
#
# The rates move by several per cent between runs of one and the same gateway here (the two cores
# carry wrk, the gateway and everything else), so the cost is also counted exactly: each gateway
# runs once more under callgrind, and the instructions it executes for 10,000 requests (after
# 1,000 to warm up, one scrape among them for the gateway with metrics) are counted.
# Bar: instructions per request with metrics / without <= 1.02.
#
# Environment: BENCH_ROUNDS (default 3), BENCH_DURATION (default 10) seconds per run.
# Exit status: 0 bar met, 1 bar missed, 2 a measurement could not be made.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$repo/bench/lib.sh"
install_dir=${1:-$repo/install}
rounds=${BENCH_ROUNDS:-3}
duration=${BENCH_DURATION:-10}
info_path=/kestil/tolvane/v1/info
bar=0.98

check_install_dir install_dir
require_positive "$rounds" "BENCH_ROUNDS must be a positive number"
require_positive "$duration" "BENCH_DURATION must be a positive number of seconds"
need_bench_tools wrk curl python3
start_work_dir

metrics_port=
# A copy of the install tree (copy_gateway_tree); metrics on when metrics_port is set.
make_gateway_tree() {  # dir scheme
  copy_gateway_tree "$1" "$2" ${metrics_port:+"serverconfig.metrics_address=127.0.0.1:$metrics_port"}
}

make_certificate
start_gateway "$work/off" http
off_pid=$gateway_pid off_port=$gateway_port
metrics_port=$(free_port)
start_gateway "$work/on" http
on_pid=$gateway_pid on_port=$gateway_port
wait_for_http "http://127.0.0.1:$metrics_port/metrics" || die "no metrics on port $metrics_port"
for port in "$off_port" "$on_port"; do
  wait_for_http "http://127.0.0.1:$port$info_path" || die "no answer on port $port"
done

clock_ticks=$(getconf CLK_TCK)
# Sets rate (requests per second) and cpu_us (the gateway's CPU time per request).
run_wrk() {  # port gateway-pid log
  local before after requests
  before=$(cpu_ticks "$2")
  run_tracked "$3" wrk -t2 -c64 -d"${duration}s" "http://127.0.0.1:$1$info_path" ||
    { cat "$3" >&2; die "wrk failed"; }
  after=$(cpu_ticks "$2")
  if grep -q "Non-2xx" "$3" || grep -Eq "Socket errors: connect [1-9]|read [1-9]|write [1-9]" "$3"; then
    die "wrk saw failures: $(cat "$3")"
  fi
  rate=$(awk '/^Requests\/sec:/ { print $2 }' "$3")
  requests=$(awk '/ requests in / { print $1 }' "$3")
  cpu_us=$(awk -v t=$((after - before)) -v hz="$clock_ticks" -v n="$requests" \
    'BEGIN { printf "%.2f", t * 1e6 / hz / n }')
}

# A scraper with one keep-alive connection, a scrape a second, for the runs with metrics.
cat >"$work/scrape.py" <<'PY'
import http.client, sys, time
conn = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=10)
while True:
    conn.request("GET", "/metrics")
    conn.getresponse().read()
    time.sleep(1)
PY

with_metrics() {  # round
  python3 "$work/scrape.py" "$metrics_port" &
  scraper=$!
  track_pid "$scraper"
  run_wrk "$on_port" "$on_pid" "$work/on-$1.log"
  stop_process "$scraper"
  on_rate=$rate
  on_cpu+=("$cpu_us")
}

without_metrics() {  # round
  run_wrk "$off_port" "$off_pid" "$work/off-$1.log"
  off_rate=$rate
  off_cpu+=("$cpu_us")
}

report_busy "the rates"
ratios=() off_cpu=() on_cpu=()
for round in $(seq "$rounds"); do
  # Each goes first in every other round, so that neither always runs on a warmer machine.
  if ((round % 2)); then
    without_metrics "$round"
    with_metrics "$round"
  else
    with_metrics "$round"
    without_metrics "$round"
  fi
  ratios+=("$(ratio "$on_rate" "$off_rate")")
  echo "round $round: without metrics $off_rate req/s (${off_cpu[-1]} us CPU/request)," \
    "with metrics $on_rate req/s (${on_cpu[-1]} us CPU/request): ${ratios[-1]}"
done

curl -sS "http://127.0.0.1:$metrics_port/metrics" >"$work/metrics.txt"
counted=$(awk '/^kestil_tolvane_http_requests_total\{operation="getGatewayConfig",code="200"\}/ {
  print $2 }' "$work/metrics.txt")
[ -n "$counted" ] || die "the gateway with metrics counted no info request"
stop_process "$on_pid"
stop_process "$off_pid"

# Instructions per request under callgrind (threads run one at a time there; the count does not
# depend on timing). Sets instructions.
count_instructions() {  # dir metrics-port-or-empty
  local dir=$1 pid line= port out=$1/callgrind.out
  metrics_port=$2
  make_gateway_tree "$dir" http
  (cd "$dir" && exec valgrind --tool=callgrind --callgrind-out-file="$out" \
    ./kestil-tolvane-server start >"$dir/stdout.log" 2>"$dir/stderr.log") &
  pid=$!
  track_pid "$pid"
  for _ in $(seq 600); do
    line=$(grep -o "Serving kestil tolvane at http://[^\"]*" "$dir/stderr.log" || true)
    [ -n "$line" ] && break
    sleep 0.1
  done
  [ -n "$line" ] || die "the gateway under callgrind did not start: $(tail -n 5 "$dir/stderr.log")"
  port=${line##*:}
  h2load --h1 -n 1000 -c 4 "http://127.0.0.1:$port$info_path" >"$dir/warm.log" ||
    die "h2load failed: $(cat "$dir/warm.log")"
  [ -z "$2" ] || curl -sS -o /dev/null "http://127.0.0.1:$2/metrics"
  callgrind_control -z "$pid" >/dev/null 2>&1
  h2load --h1 -n 10000 -c 4 "http://127.0.0.1:$port$info_path" >"$dir/load.log" ||
    die "h2load failed: $(cat "$dir/load.log")"
  grep -q "10000 succeeded" "$dir/load.log" || die "requests failed: $(cat "$dir/load.log")"
  callgrind_control -d "$pid" >/dev/null 2>&1
  stop_process "$pid"
  instructions=$(cat "$out".* 2>/dev/null | awk '/^summary:/ { s += $2 } END { printf "%.0f", s / 10000 }')
  [ "${instructions:-0}" -gt 0 ] || die "no instruction count from callgrind"
}
count_instructions "$work/cg-off" ""
off_instructions=$instructions
count_instructions "$work/cg-on" "$(free_port)"
on_instructions=$instructions
instruction_ratio=$(ratio "$on_instructions" "$off_instructions")

median_decimals=3
result=$(median "${ratios[@]}")
median_decimals=2
status=0
check_bar "$result >= $bar"
echo "JSON API, HTTP/1.1, with metrics / without: $result (median of $rounds rounds), bar >=" \
  "$bar: $verdict; CPU per request without $(median "${off_cpu[@]}") us, with" \
  "$(median "${on_cpu[@]}") us; $counted info requests counted"
check_bar "$instruction_ratio <= 1.02"
echo "Instructions per request: without metrics $off_instructions, with metrics" \
  "$on_instructions; ratio $instruction_ratio, bar <= 1.02: $verdict"
exit "$status"
