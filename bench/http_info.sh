#!/usr/bin/env bash
# Throughput and memory of GET /kestil/tolvane/v1/info, against nginx on the same loopback.
#
#   bench/http_info.sh [INSTALL_DIR]    (default ./install, made by
#                                        "cmake --install build --prefix install")
#
# 1. HTTP/1.1 keep-alive: wrk -t2 -c64 -d10s against the gateway and against nginx serving a
#    static file with the same bytes as the gateway's answer. Bar: gateway/nginx >= 0.6.
# 2. HTTP/2 over TLS: h2load -t2 -c16 -m10 -D 10, same comparison and bar. Both servers use one
#    self-signed P-256 certificate, TLS 1.2-1.3, the same ECDHE suites and curve. h2load gets two
#    threads like wrk: with one it gets some 15 % less out of nginx here, which flatters the ratio.
# 3. Resident memory of the gateway idle and with 1,000 idle keep-alive connections open.
#    Bar: under 32 MiB above the idle size.
#
# Both servers run from temporary copies (the install tree is not changed) and everything started
# here is stopped on exit. Builds nothing. Missing tools come from scripts/setup-bench-deps (root).
# Load generators and servers share the machine's cores: other work running at the same time
# skews the figures, so the script says how busy the machine was before it started.
#
# Environment: BENCH_ROUNDS (default 1) repeats the throughput runs, alternating the servers, and
# reports medians; BENCH_DURATION (default 10) is the seconds of each measured run.
# Exit status: 0 every bar met, 1 a bar missed, 2 a measurement could not be made.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$repo/bench/lib.sh"
install_dir=${1:-$repo/install}
rounds=${BENCH_ROUNDS:-1}
duration=${BENCH_DURATION:-10}
info_path=/kestil/tolvane/v1/info
ratio_bar=0.6
memory_bar_mib=32
idle_connections=1000

check_install_dir install_dir
require_positive "$rounds" "BENCH_ROUNDS must be a positive number"
require_positive "$duration" "BENCH_DURATION must be a positive number of seconds"
need_bench_tools wrk h2load nginx openssl curl python3 ss

# wrk, h2load, nginx and the idle-connection holder each need well over 1024 descriptors.
raise_fd_limit || echo "Open-file limit: $(ulimit -n) (the hard limit refuses 65536)"
fd_limit=$(ulimit -n)
[ "$fd_limit" = unlimited ] && fd_limit=65536
[ "$fd_limit" -ge $((idle_connections + 256)) ] ||
  die "the open-file limit is $fd_limit; need at least $((idle_connections + 256))"

cores=$(nproc)
clock_ticks=$(getconf CLK_TCK)
start_work_dir

mib() {  # KiB
  awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'
}

# --- certificate shared by both servers ---------------------------------------------------------
make_certificate

# --- gateway ------------------------------------------------------------------------------------
gateway_pid=
gateway_port=

# Copies the install tree and points every path of its delivered configuration into the copy:
# default.properties holds the install prefix as it was given to cmake, possibly relative.
make_gateway_tree() {  # dir scheme
  local dir=$1 scheme=$2 prefix
  cp -a "$install_dir" "$dir"
  rm -f "$dir/config/gatewayconfig.properties" "$dir/config/tolvane.pid"
  prefix=$(sed -n 's|^trenkconfig\.dir=\(.*\)/trenk-local$|\1|p' "$dir/config/default.properties")
  {
    gateway_server_properties "$scheme"
    echo "transferconfig.management_server_port=$(free_port)"
    if [ -n "$prefix" ]; then
      awk -v prefix="$prefix/" -v dir="$dir/" '
        /^[^#]/ && index($0, "=") {
          i = index($0, "=")
          key = substr($0, 1, i - 1)
          value = substr($0, i + 1)
          if (key != "serverconfig.cert" && key != "serverconfig.key" &&
              substr(value, 1, length(prefix)) == prefix)
            print key "=" dir substr(value, length(prefix) + 1)
        }' "$dir/config/default.properties"
    fi
  } >"$dir/config/gatewayconfig.properties"
}

stop_gateway() {
  stop_process "$gateway_pid"
  gateway_pid=
}

# --- nginx --------------------------------------------------------------------------------------
nginx_pid=
nginx_http_port=$(free_port)
nginx_https_port=$(free_port)
while [ "$nginx_https_port" = "$nginx_http_port" ]; do nginx_https_port=$(free_port); done

start_nginx() {  # file to serve as the info answer
  local n=$work/nginx
  mkdir -p "$n/html$(dirname "$info_path")"
  cp "$1" "$n/html$info_path"
  write_nginx_conf "$n" 16384 "worker_rlimit_nofile $fd_limit;" <<EOF
  # Far above what one connection carries in a run: at 100000 an HTTP/2 connection of h2load
  # reaches the limit within 10 s, and the streams cut by nginx's GOAWAY count as failures.
  keepalive_requests 10000000;
  keepalive_timeout 75s;
  types { }
  default_type application/json;
  root $n/html;
  # reuseport: without it the few h2load connections often all land on one worker, and nginx
  # then serves from one core.
  server {
    listen 127.0.0.1:$nginx_http_port reuseport;
  }
  server {
    listen 127.0.0.1:$nginx_https_port ssl http2 reuseport;
$(nginx_tls_directives)
  }
EOF
  start_nginx_conf "$n"
  wait_for_http "http://127.0.0.1:$nginx_http_port$info_path" ||
    die "nginx did not start: $(tail -n 5 "$n/logs/error.log")"
  wait_for_http "https://127.0.0.1:$nginx_https_port$info_path" -k ||
    die "nginx (TLS) did not start: $(tail -n 5 "$n/logs/error.log")"
}

# --- load generators ----------------------------------------------------------------------------
# Reads a wrk or h2load report; prints "requests-per-second requests", or fails with the reason
# when any request failed or was answered with other than 2xx.
cat >"$work/parse.py" <<'EOF'
import re, sys
tool, path = sys.argv[1], sys.argv[2]
text = open(path).read()
def fail(why):
    sys.exit(f"{tool}: {why}\n{text}")
if tool == "wrk":
    count = re.search(r"(\d+) requests in ", text)
    rate = re.search(r"^Requests/sec:\s+([\d.]+)", text, re.M)
    if not (count and rate):
        fail("no result")
    if "Non-2xx" in text:
        fail("answers other than 2xx")
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    if errors:
        connect, read, write, timeout = map(int, errors.groups())
        if connect or read or write:
            fail("socket errors")
        # Answers slower than wrk's 2 s happen when other work starves the machine.
        print(f"http_info: warning: {timeout} requests timed out", file=sys.stderr)
    print(rate.group(1), count.group(1))
else:
    proto = re.search(r"Application protocol: (\S+)", text)
    req = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, "
                    r"(\d+) failed, (\d+) errored, (\d+) timeout", text)
    codes = re.search(r"status codes: (\d+) 2xx", text)
    rate = re.search(r"finished in [^,]+, ([\d.]+) req/s", text)
    if not (proto and req and codes and rate):
        fail("no result")
    if proto.group(1) != "h2":
        fail(f"negotiated {proto.group(1)}, not h2")
    total, started, done, ok, failed, errored, timeout = map(int, req.groups())
    # Streams still open at the deadline count as started, not as failed.
    if ok == 0 or failed or errored or int(codes.group(1)) != ok:
        fail("requests failed")
    if timeout:
        print(f"http_info: warning: {timeout} requests timed out", file=sys.stderr)
    print(rate.group(1), ok)
EOF

# Sets rate (requests per second) and cpu_us (CPU time of the server's processes per request).
measure() {  # tool url seconds log server-pid...
  local tool=$1 url=$2 seconds=$3 log=$4 before after result
  shift 4
  local cmd
  if [ "$tool" = wrk ]; then
    cmd=(wrk -t2 -c64 -d"${seconds}s" "$url")
  else
    cmd=(h2load -t2 -c16 -m10 -D "$seconds" "$url")
  fi
  before=$(cpu_ticks "$@")
  run_tracked "$log" "${cmd[@]}" || { cat "$log" >&2; return 1; }
  after=$(cpu_ticks "$@")
  result=$(python3 "$work/parse.py" "$tool" "$log") || return 1
  rate=${result% *}
  cpu_us=$(awk -v t=$((after - before)) -v hz="$clock_ticks" -v n="${result#* }" \
    'BEGIN { printf "%.1f", t * 1e6 / hz / n }')
}

# --- run ----------------------------------------------------------------------------------------
echo "Machine: $cores cores ($(cpu_model)), shared by"
echo "the load generators and the servers. $(nginx -v 2>&1 | sed 's/.*: //'),"
echo "$(wrk -v 2>&1 | awk 'NR == 1 { print $1, $2 }'), $(h2load --version | sed 's/.*: //')."
report_busy "the figures"
echo

start_gateway "$work/gateway-http" http
http_port=$gateway_port
curl -sS --fail -o "$work/info.json" "http://127.0.0.1:$http_port$info_path" ||
  die "GET $info_path failed on the gateway"
start_nginx "$work/info.json"
curl -sS --fail -o "$work/nginx-info.json" "http://127.0.0.1:$nginx_http_port$info_path" ||
  die "GET $info_path failed on nginx"
cmp -s "$work/info.json" "$work/nginx-info.json" || die "nginx does not serve the same bytes"
mapfile -t nginx_workers < <(pgrep -P "$nginx_pid")
nginx_pids=("$nginx_pid" "${nginx_workers[@]}")
echo "Answer: $(stat -c %s "$work/info.json") bytes of JSON, the same from both servers."
echo

# Memory first, on a gateway that has served one request: its idle size is then not inflated by
# the allocator arenas that the throughput runs leave behind.
idle_kib=$(rss_kib "$gateway_pid")
hold_log=$work/hold.log
cat >"$work/hold.py" <<'EOF'
# Opens connections, sends one keep-alive GET on each, reads the answer and keeps them all open.
import socket, sys, time
port, count, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: keep-alive\r\n\r\n".encode()

def read_answer(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            raise RuntimeError("closed before the answer")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    if not head.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(head.split(b"\r\n", 1)[0].decode())
    length = next(int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")[1:]
                  if line.lower().startswith(b"content-length:"))
    while len(body) < length:
        chunk = s.recv(4096)
        if not chunk:
            raise RuntimeError("closed inside the body")
        body += chunk

sockets = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(request)
    read_answer(s)
    sockets.append(s)
print("ready", flush=True)
time.sleep(600)
EOF
python3 "$work/hold.py" "$http_port" "$idle_connections" "$info_path" >"$hold_log" 2>&1 &
hold_pid=$!
track_pid "$hold_pid"
for _ in $(seq 300); do
  grep -q '^ready' "$hold_log" && break
  kill -0 "$hold_pid" 2>/dev/null || break
  sleep 0.05
done
grep -q '^ready' "$hold_log" || die "could not open $idle_connections connections: $(cat "$hold_log")"
# The largest of a few samples, well inside the gateway's cleanup timeout for idle connections.
held_kib=0
for _ in 1 2 3 4; do
  sleep 0.5
  kib=$(rss_kib "$gateway_pid")
  [ "$kib" -gt "$held_kib" ] && held_kib=$kib
done
open=$(ss -Htn state established "( sport = :$http_port )" | wc -l)
kill "$hold_pid" 2>/dev/null || true
wait "$hold_pid" 2>/dev/null || true
forget_pid "$hold_pid"
[ "$open" -eq "$idle_connections" ] ||
  die "only $open of $idle_connections connections were still open when measured"
memory_diff_kib=$((held_kib - idle_kib))

# Throughput: the servers alternate, each after a short warm-up of its own.
declare -A rates cpus
run_protocol() {  # key tool gateway-url nginx-url
  local key=$1 tool=$2 round target url server
  for round in $(seq "$rounds"); do
    for target in gateway nginx; do
      if [ "$target" = gateway ]; then
        url=$3
        server=("$gateway_pid")
      else
        url=$4
        server=("${nginx_pids[@]}")
      fi
      measure "$tool" "$url" 2 "$work/$tool-warmup.log" "${server[@]}" ||
        die "$tool warm-up against $target failed"
      measure "$tool" "$url" "$duration" "$work/$tool-$target-$round.log" "${server[@]}" ||
        die "$tool against $target failed"
      rates[$key.$target]+="$rate "
      cpus[$key.$target]+="$cpu_us "
    done
  done
}

run_protocol h1 wrk "http://127.0.0.1:$http_port$info_path" \
  "http://127.0.0.1:$nginx_http_port$info_path"
stop_gateway

start_gateway "$work/gateway-https" https
https_port=$gateway_port
version=$(curl -sS --fail -k --http2 -o "$work/info-h2.json" -w '%{http_version}' \
  "https://127.0.0.1:$https_port$info_path") || die "GET $info_path over TLS failed on the gateway"
[ "$version" = 2 ] || die "the gateway answered curl --http2 with HTTP/$version"
cmp -s "$work/info.json" "$work/info-h2.json" || die "the gateway answers differently over TLS"
run_protocol h2 h2load "https://127.0.0.1:$https_port$info_path" \
  "https://127.0.0.1:$nginx_https_port$info_path"
stop_gateway

# --- report -------------------------------------------------------------------------------------
status=0

report_throughput() {  # key title
  local key=$1 target g n ratio
  echo "$2"
  for target in gateway nginx; do
    # shellcheck disable=SC2086
    printf '  %-8s %10.0f req/s   server CPU %5.1f us/request' "$target" \
      "$(median ${rates[$key.$target]})" "$(median ${cpus[$key.$target]})"
    if [ "$rounds" -gt 1 ]; then printf '   (rounds: %s)' "${rates[$key.$target]% }"; fi
    echo
  done
  # shellcheck disable=SC2086
  g=$(median ${rates[$key.gateway]})
  # shellcheck disable=SC2086
  n=$(median ${rates[$key.nginx]})
  ratio=$(ratio "$g" "$n")
  check_bar "$ratio >= $ratio_bar"
  echo "  ratio    $ratio (bar >= $ratio_bar) $verdict"
  echo
}

report_throughput h1 "HTTP/1.1 keep-alive, wrk -t2 -c64 -d${duration}s"
report_throughput h2 "HTTP/2 over TLS, h2load -t2 -c16 -m10 -D $duration"

echo "Gateway resident memory (VmRSS), HTTP/1.1"
printf '  %-40s %6s MiB\n' idle "$(mib "$idle_kib")" \
  "with $idle_connections idle keep-alive connections" "$(mib "$held_kib")" \
  difference "$(mib "$memory_diff_kib")"
check_bar "$memory_diff_kib < $memory_bar_mib * 1024"
echo "  bar < $memory_bar_mib MiB above idle: $verdict"
exit "$status"
