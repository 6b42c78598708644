#!/usr/bin/env bash
# Submissions and downloads per second with the shared transfer spec store, each against a
# reference measured in the same run.
#
#   bench/store_throughput.sh [INSTALL_DIR]    (default ./install)
#
# A pair is one POST /v1/download of a 4 KiB file and the GET that runs it (the local transfer
# client as the child), BENCH_WORKERS (default 8) clients at once over keep-alive connections
# for BENCH_DURATION seconds (default 10); every answer is checked.
# 1. One gateway with transferconfig.store=redis (a private redis-server on the loopback
#    interface, with a password) against the same gateway with the memory store.
#    Bar: >= 0.8 of the memory store.
# 2. Three gateways on that Redis behind haproxy (round robin) against one of them directly. No
#    bar: on two cores the three gateways, their transfer clients, haproxy, Redis and the load
#    generator share the same processors, so the figure shows the cost of the hop, not a gain.
#
# Environment: BENCH_ROUNDS (default 3) alternates the sides of each case and reports medians.
# Exit status: 0 the bar met, 1 missed, 2 a measurement could not be made.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$repo/bench/lib.sh"
install_dir=${1:-$repo/install}
rounds=${BENCH_ROUNDS:-3}
duration=${BENCH_DURATION:-10}
workers=${BENCH_WORKERS:-8}
ratio_bar=0.8
small_bytes=4096

check_install_dir install_dir
require_positive "$rounds" "BENCH_ROUNDS must be a positive number"
require_positive "$duration" "BENCH_DURATION must be a positive number of seconds"
require_positive "$workers" "BENCH_WORKERS must be a positive number"
need_bench_tools redis-server haproxy python3 curl
start_work_dir

remote=$work/remote
mkdir -p "$remote"
head -c "$small_bytes" /dev/urandom >"$remote/small.bin"
password=$(openssl rand -hex 16)
secret_key=$(openssl rand -hex 32)

redis_port=$(free_port)
printf 'port %s\nbind 127.0.0.1\nrequirepass %s\nsave ""\nappendonly no\n' \
  "$redis_port" "$password" >"$work/redis.conf"
redis-server "$work/redis.conf" >"$work/redis.log" 2>&1 &
track_pid $!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$redis_port") 2>/dev/null && break
  sleep 0.05
done

redis_properties=(
  transferconfig.store=redis
  "transferconfig.redis_url=redis://:$password@127.0.0.1:$redis_port/0"
  "transferconfig.redis_secret_key=$secret_key"
)
make_gateway_tree() {  # dir scheme
  make_transfer_gateway_tree "$1" "$2" 0 ${gateway_properties[@]+"${gateway_properties[@]}"}
}

gateway_properties=()
start_gateway "$work/memory" http
memory_port=$gateway_port
gateway_properties=("${redis_properties[@]}")
redis_ports=()
for i in 1 2 3; do
  start_gateway "$work/redis$i" http
  redis_ports+=("$gateway_port")
done

haproxy_port=$(free_port)
{
  printf 'global\n  maxconn 4096\ndefaults\n  mode http\n  timeout connect 2s\n'
  printf '  timeout client 60s\n  timeout server 60s\nfrontend f\n  bind 127.0.0.1:%s\n' \
    "$haproxy_port"
  printf '  default_backend b\nbackend b\n  balance roundrobin\n'
  for i in 0 1 2; do printf '  server g%s 127.0.0.1:%s\n' "$i" "${redis_ports[$i]}"; done
} >"$work/haproxy.cfg"
haproxy -f "$work/haproxy.cfg" -db >"$work/haproxy.log" 2>&1 &
track_pid $!
wait_for_http "http://127.0.0.1:$haproxy_port/kestil/tolvane/v1/info" ||
  die "haproxy did not start"

# Sets rate (pairs per second).
measure() {  # port seconds
  local out
  out=$(python3 "$repo/bench/store_throughput.py" 127.0.0.1 "$1" "$workers" "$2" \
    "$small_bytes") || die "the load against port $1 failed: $out"
  rate=$(awk -v p="${out% *}" -v s="${out#* }" 'BEGIN { printf "%.1f", p / s }')
}

declare -A rates
run_case() {  # key port-a port-b: the sides alternate which goes first
  local round side order port
  for round in $(seq "$rounds"); do
    order="a b"
    [ $((round % 2)) -eq 0 ] && order="b a"
    for side in $order; do
      port=$2
      [ "$side" = b ] && port=$3
      measure "$port" 2  # warm-up
      measure "$port" "$duration"
      rates[$1.$side]+="$rate "
    done
  done
}

echo "Machine: $(nproc) cores ($(cpu_model)), shared by the load generator, the gateways, their"
echo "transfer clients, Redis and haproxy. $(redis-server --version | awk '{ print $1, $3 }'),"
echo "$(haproxy -v | head -n 1 | awk '{ print $1, $3 }')."
report_busy "the figures"
echo

run_case store "${redis_ports[0]}" "$memory_port"
run_case balancer "$haproxy_port" "${redis_ports[0]}"

status=0
redis_rate=$(median ${rates[store.a]})
memory_rate=$(median ${rates[store.b]})
store_ratio=$(ratio "$redis_rate" "$memory_rate")
echo "1. Submission and download of a $small_bytes-byte file, $workers clients, ${duration}s, medians of $rounds"
echo "  Redis store    $redis_rate pairs/s   (rounds: ${rates[store.a]})"
echo "  memory store   $memory_rate pairs/s   (rounds: ${rates[store.b]})"
check_bar "$store_ratio >= $ratio_bar"
echo "  ratio $store_ratio (bar >= $ratio_bar) $verdict"
balanced_rate=$(median ${rates[balancer.a]})
direct_rate=$(median ${rates[balancer.b]})
echo "2. The same through haproxy and three gateways on one Redis"
echo "  haproxy + 3    $balanced_rate pairs/s   (rounds: ${rates[balancer.a]})"
echo "  one gateway    $direct_rate pairs/s   (rounds: ${rates[balancer.b]})"
echo "  ratio $(ratio "$balanced_rate" "$direct_rate") (no bar: the $(nproc) cores bound all of them together)"
exit "$status"
