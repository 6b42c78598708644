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
install_dir=${1:-$repo/install}
rounds=${BENCH_ROUNDS:-1}
duration=${BENCH_DURATION:-10}
info_path=/kestil/tolvane/v1/info
ratio_bar=0.6
memory_bar_mib=32
idle_connections=1000
ciphers=ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256
ciphers+=:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305

die() {
  echo "http_info: $*" >&2
  exit 2
}

[ -x "$install_dir/kestil-tolvane-server" ] ||
  die "no kestil-tolvane-server in $install_dir (cmake --install build --prefix install)"
install_dir=$(cd "$install_dir" && pwd)
[[ $rounds =~ ^[1-9][0-9]*$ ]] || die "BENCH_ROUNDS must be a positive number"
[[ $duration =~ ^[1-9][0-9]*$ ]] || die "BENCH_DURATION must be a positive number of seconds"

for tool in wrk h2load nginx openssl curl python3 ss; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    "$repo/scripts/setup-bench-deps" || die "cannot install the benchmark tools"
    break
  fi
done

# wrk, h2load, nginx and the idle-connection holder each need well over 1024 descriptors.
if ! ulimit -n 65536 2>/dev/null; then
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
  echo "Open-file limit: $(ulimit -n) (the hard limit refuses 65536)"
fi
fd_limit=$(ulimit -n)
[ "$fd_limit" = unlimited ] && fd_limit=65536
[ "$fd_limit" -ge $((idle_connections + 256)) ] ||
  die "the open-file limit is $fd_limit; need at least $((idle_connections + 256))"

cores=$(nproc)
clock_ticks=$(getconf CLK_TCK)
work=$(mktemp -d "${TMPDIR:-/tmp}/http_info.XXXXXX")
pids=()

# shellcheck disable=SC2317  # called by the trap
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 2' INT TERM HUP

forget_pid() {
  local keep=() p
  for p in "${pids[@]}"; do
    [ "$p" = "$1" ] || keep+=("$p")
  done
  pids=("${keep[@]}")
}

# Runs a command in the background where the cleanup can reach it, and waits for it; a signal to
# the script interrupts the wait at once.
run_tracked() {  # log command...
  local log=$1 pid rc=0
  shift
  "$@" >"$log" 2>&1 &
  pid=$!
  pids+=("$pid")
  wait "$pid" || rc=$?
  forget_pid "$pid"
  return "$rc"
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for_http() {  # url curl-options...
  local url=$1
  shift
  for _ in $(seq 100); do
    curl -sS -o /dev/null "$@" "$url" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

rss_kib() {
  awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"
}

cpu_ticks() {  # pid...: user + system time of the processes, all threads
  local total=0 p
  for p in "$@"; do
    total=$((total + $(sed 's/.*) //' "/proc/$p/stat" | awk '{ print $12 + $13 }')))
  done
  echo "$total"
}

mib() {  # KiB
  awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'
}

median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Other work on the machine skews the comparison: percentage of CPU busy over one second.
cpu_busy() {
  local a b
  read -r -a a < <(grep '^cpu ' /proc/stat)
  sleep 1
  read -r -a b < <(grep '^cpu ' /proc/stat)
  local idle=$((b[4] + b[5] - a[4] - a[5])) total=0 i
  for i in 1 2 3 4 5 6 7 8; do total=$((total + b[i] - a[i])); done
  awk -v idle="$idle" -v total="$total" \
    'BEGIN { printf "%.0f", total ? 100 * (total - idle) / total : 0 }'
}

# --- certificate shared by both servers ---------------------------------------------------------
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$work/server.key" -out "$work/server.crt" 2>"$work/openssl.log" ||
  die "openssl req failed: $(cat "$work/openssl.log")"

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
    echo "serverconfig.scheme=$scheme"
    echo "serverconfig.host=127.0.0.1"
    echo "serverconfig.port=0"
    echo "serverconfig.sys_log_disabled=true"
    echo "serverconfig.cert=$work/server.crt"
    echo "serverconfig.key=$work/server.key"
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

start_gateway() {  # dir scheme
  local dir=$1 scheme=$2 line=
  make_gateway_tree "$dir" "$scheme"
  (cd "$dir" && exec ./kestil-tolvane-server start >"$dir/stdout.log" 2>"$dir/stderr.log") &
  gateway_pid=$!
  pids+=("$gateway_pid")
  for _ in $(seq 200); do
    line=$(grep -o "Serving kestil tolvane at $scheme://[^\"]*" "$dir/stderr.log" || true)
    [ -n "$line" ] && break
    kill -0 "$gateway_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$line" ]; then
    tail -n 5 "$dir/stderr.log" >&2
    die "the gateway ($scheme) did not start"
  fi
  gateway_port=${line##*:}
}

stop_gateway() {
  kill -TERM "$gateway_pid" 2>/dev/null || true
  for _ in $(seq 200); do
    kill -0 "$gateway_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$gateway_pid" 2>/dev/null || true
  wait "$gateway_pid" 2>/dev/null || true
  forget_pid "$gateway_pid"
  gateway_pid=
}

# --- nginx --------------------------------------------------------------------------------------
nginx_pid=
nginx_http_port=$(free_port)
nginx_https_port=$(free_port)
while [ "$nginx_https_port" = "$nginx_http_port" ]; do nginx_https_port=$(free_port); done

start_nginx() {  # file to serve as the info answer
  local n=$work/nginx user_line=
  mkdir -p "$n/html$(dirname "$info_path")" "$n/tmp" "$n/logs"
  cp "$1" "$n/html$info_path"
  # As root the workers would switch to nobody, who cannot enter the private work directory.
  [ "$(id -u)" -eq 0 ] && user_line="user $(id -un) $(id -gn);"
  cat >"$n/nginx.conf" <<EOF
$user_line
worker_processes $cores;
worker_rlimit_nofile $fd_limit;
daemon off;
pid $n/nginx.pid;
error_log $n/logs/error.log warn;
events { worker_connections 16384; }
http {
  access_log off;
  server_tokens off;
  # Far above what one connection carries in a run: at 100000 an HTTP/2 connection of h2load
  # reaches the limit within 10 s, and the streams cut by nginx's GOAWAY count as failures.
  keepalive_requests 10000000;
  keepalive_timeout 75s;
  client_body_temp_path $n/tmp/body;
  proxy_temp_path $n/tmp/proxy;
  fastcgi_temp_path $n/tmp/fastcgi;
  uwsgi_temp_path $n/tmp/uwsgi;
  scgi_temp_path $n/tmp/scgi;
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
    ssl_certificate $work/server.crt;
    ssl_certificate_key $work/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers $ciphers;
    ssl_prefer_server_ciphers on;
    ssl_ecdh_curve prime256v1;
  }
}
EOF
  nginx -p "$n" -c "$n/nginx.conf" -e "$n/logs/error.log" -t >"$n/test.log" 2>&1 ||
    die "nginx refuses its configuration: $(cat "$n/test.log")"
  nginx -p "$n" -c "$n/nginx.conf" -e "$n/logs/error.log" >"$n/stdout.log" 2>&1 &
  nginx_pid=$!
  pids+=("$nginx_pid")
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
echo "Machine: $cores cores ($(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')), shared by"
echo "the load generators and the servers. $(nginx -v 2>&1 | sed 's/.*: //'),"
echo "$(wrk -v 2>&1 | awk 'NR == 1 { print $1, $2 }'), $(h2load --version | sed 's/.*: //')."
busy=$(cpu_busy)
echo "CPU busy with other work just before the run: $busy%"
[ "$busy" -le 10 ] || echo "http_info: warning: the machine is busy; the figures are noisy" >&2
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
pids+=("$hold_pid")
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
verdict() {  # 1 when the bar is met
  if [ "$1" -eq 1 ]; then echo PASS; else echo FAIL; fi
}

report_throughput() {  # key title
  local key=$1 target g n ratio ok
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
  ratio=$(awk -v a="$g" -v b="$n" 'BEGIN { printf "%.3f", a / b }')
  ok=$(awk -v r="$ratio" -v bar="$ratio_bar" 'BEGIN { print (r >= bar) ? 1 : 0 }')
  echo "  ratio    $ratio (bar >= $ratio_bar) $(verdict "$ok")"
  [ "$ok" -eq 1 ] || status=1
  echo
}

report_throughput h1 "HTTP/1.1 keep-alive, wrk -t2 -c64 -d${duration}s"
report_throughput h2 "HTTP/2 over TLS, h2load -t2 -c16 -m10 -D $duration"

memory_ok=$(awk -v d="$memory_diff_kib" -v bar="$memory_bar_mib" \
  'BEGIN { print (d < bar * 1024) ? 1 : 0 }')
echo "Gateway resident memory (VmRSS), HTTP/1.1"
printf '  %-40s %6s MiB\n' idle "$(mib "$idle_kib")" \
  "with $idle_connections idle keep-alive connections" "$(mib "$held_kib")" \
  difference "$(mib "$memory_diff_kib")"
echo "  bar < $memory_bar_mib MiB above idle: $(verdict "$memory_ok")"
[ "$memory_ok" -eq 1 ] || status=1
exit "$status"
