#!/usr/bin/env bash
# Throughput and memory of GET /kestil/tolvane/v1/info, against nginx on the same loopback.
#
#   bench/http_info.sh [INSTALL_DIR]    (default ./install, made by
#                                        "cmake --install build --prefix install")
#
# 1. HTTP/1.1 keep-alive: wrk -t2 -c64 -d10s against the gateway and against nginx serving a
#    static file with the same bytes as the gateway's answer. Bar: gateway/nginx >= 1.0.
# 2. HTTP/2 over TLS: h2load -t2 -c16 -m10 -D 10, same comparison. Bar: gateway/nginx >= 0.6.
#    Both servers use one self-signed P-256 certificate, TLS 1.2-1.3, the same ECDHE suites and
#    curve. h2load gets two threads like wrk: with one it gets some 15 % less out of nginx here,
#    which flatters the ratio.
# 3. Memory per idle plain HTTP/1.1 keep-alive connection: 10,000 connections, opened one after
#    the other, each makes one GET of the info path, reads the whole answer and is then held open.
#    Per connection: (resident size while all are held - resident size before the first) /
#    connections, in KiB. The held size is the largest of four samples taken half a second apart
#    once all are open, and every connection must still be open after them. Gateway: VmRSS of its
#    process; nginx: VmRSS of its master and its workers added up. Bar: gateway <= 4 KiB per
#    connection; nginx's figure is reported beside it, without a bar.
# 4. Memory per idle TLS connection, measured the same way with 2,000 connections, once for
#    HTTP/1.1 over TLS (ALPN http/1.1, one GET each) and once for HTTP/2 over TLS (ALPN h2: client
#    preface and an empty SETTINGS, the server's SETTINGS acknowledged, one GET on stream 1 read up
#    to its END_STREAM). TLS settings as in 2. Bar: gateway <= 16 KiB per connection for each
#    protocol; nginx without a bar.
# Each memory case runs on a gateway and an nginx that have answered only the few requests of
# their start-up checks: the allocator's arenas left behind by load or by the case before would
# otherwise absorb the connections. The throughput runs follow on the same servers. Both servers
# close idle connections after 75 s (nginx's keepalive_timeout, the gateway's --cleanup-timeout
# instead of its 10 s): opening 2,000 TLS connections one by one takes longer than 10 s here.
#
# Both servers run from temporary copies (the install tree is not changed) and everything started
# here is stopped on exit. Builds nothing. Missing tools come from scripts/setup-bench-deps (root).
# Load generators and servers share the machine's cores: other work running at the same time
# skews the figures, so the script says how busy the machine was before it started.
#
# Environment: BENCH_ROUNDS (default 1) repeats the throughput runs, alternating the servers, and
# reports medians; BENCH_DURATION (default 10) is the seconds of each measured run;
# BENCH_IDLE_PLAIN (default 10000) and BENCH_IDLE_TLS (default 2000) are the idle connections
# held in 3 and 4.
# Exit status: 0 every bar met, 1 a bar missed, 2 a measurement could not be made.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$repo/bench/lib.sh"
install_dir=${1:-$repo/install}
rounds=${BENCH_ROUNDS:-1}
duration=${BENCH_DURATION:-10}
idle_plain=${BENCH_IDLE_PLAIN:-10000}
idle_tls=${BENCH_IDLE_TLS:-2000}
info_path=/kestil/tolvane/v1/info
h1_ratio_bar=1.0
h2_ratio_bar=0.6
plain_bar_kib=4
tls_bar_kib=16
idle_timeout=75s

check_install_dir install_dir
require_positive "$rounds" "BENCH_ROUNDS must be a positive number"
require_positive "$duration" "BENCH_DURATION must be a positive number of seconds"
require_positive "$idle_plain" "BENCH_IDLE_PLAIN must be a positive number of connections"
require_positive "$idle_tls" "BENCH_IDLE_TLS must be a positive number of connections"
need_bench_tools wrk h2load nginx openssl curl python3 ss

# The idle-connection holder and both servers hold a descriptor for each connection, beside
# their own few: all inherit this limit (nginx's workers through worker_rlimit_nofile).
idle_most=$((idle_plain > idle_tls ? idle_plain : idle_tls))
raise_fd_limit || echo "Open-file limit: $(ulimit -n) (the hard limit refuses 65536)"
fd_limit=$(ulimit -n)
[ "$fd_limit" = unlimited ] && fd_limit=65536
[ "$fd_limit" -ge $((idle_most + 256)) ] ||
  die "the open-file limit is $fd_limit; need at least $((idle_most + 256))"
# With reuseport the kernel spreads the connections over the workers, not necessarily evenly:
# each worker must be able to take all of them.
nginx_worker_connections=$((idle_most + 256 > 16384 ? idle_most + 256 : 16384))

cores=$(nproc)
clock_ticks=$(getconf CLK_TCK)
start_work_dir

mib() {  # KiB
  awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'
}

rss_sum_kib() {  # pid...: VmRSS of the processes added up
  local total=0 p
  for p in "$@"; do
    total=$((total + $(rss_kib "$p")))
  done
  echo "$total"
}

# --- certificate shared by both servers ---------------------------------------------------------
make_certificate

# --- gateway ------------------------------------------------------------------------------------
gateway_pid=
gateway_port=

# A copy of the install tree (copy_gateway_tree), listening as the benchmarks do.
make_gateway_tree() {  # dir scheme
  copy_gateway_tree "$1" "$2"
}

stop_gateway() {
  stop_process "$gateway_pid"
  gateway_pid=
}

# A gateway over TLS: checks that it negotiates HTTP/2 with curl and gives the same answer as
# the plain one. Sets gateway_pid and gateway_port.
start_tls_gateway() {  # dir
  local version
  start_gateway "$1" https --cleanup-timeout "$idle_timeout"
  version=$(curl -sS --fail -k --http2 -o "$work/info-h2.json" -w '%{http_version}' \
    "https://127.0.0.1:$gateway_port$info_path") ||
    die "GET $info_path over TLS failed on the gateway"
  [ "$version" = 2 ] || die "the gateway answered curl --http2 with HTTP/$version"
  cmp -s "$work/info.json" "$work/info-h2.json" || die "the gateway answers differently over TLS"
}

# --- nginx --------------------------------------------------------------------------------------
nginx_pid=
nginx_http_port=$(free_port)
nginx_https_port=$(free_port)
while [ "$nginx_https_port" = "$nginx_http_port" ]; do nginx_https_port=$(free_port); done

# Starts nginx, or a fresh one in place of the running one, and waits until both its servers
# answer. Sets nginx_pid and nginx_pids (the master and its workers).
start_nginx() {  # file to serve as the info answer
  local n=$work/nginx
  [ -z "$nginx_pid" ] || stop_process "$nginx_pid"
  mkdir -p "$n/html$(dirname "$info_path")"
  cp "$1" "$n/html$info_path"
  write_nginx_conf "$n" "$nginx_worker_connections" "worker_rlimit_nofile $fd_limit;" <<EOF
  # Far above what one connection carries in a run: at 100000 an HTTP/2 connection of h2load
  # reaches the limit within 10 s, and the streams cut by nginx's GOAWAY count as failures.
  keepalive_requests 10000000;
  keepalive_timeout $idle_timeout;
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
  mapfile -t nginx_workers < <(pgrep -P "$nginx_pid")
  [ "${#nginx_workers[@]}" -gt 0 ] || die "nginx has no worker processes"
  nginx_pids=("$nginx_pid" "${nginx_workers[@]}")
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

# --- idle connections ---------------------------------------------------------------------------
# Opens the connections one after the other, makes one GET of the path on each, checks that the
# answer is the expected file, and holds them all open until killed. Prints "ready SECONDS" once
# all are open. The frames of HTTP/2 are few enough to write here: the request's header block is
# :method GET and :scheme https from the static table, :path and :authority as literals without
# indexing (indexed names, no Huffman coding).
cat >"$work/hold.py" <<'EOF'
import socket, ssl, sys, time
mode, port, count, path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
expected = open(sys.argv[5], "rb").read()
authority = f"127.0.0.1:{port}"

class Failed(Exception):
    pass

class Reader:
    def __init__(self, s):
        self.s, self.data = s, b""

    def more(self):
        chunk = self.s.recv(65536)
        if not chunk:
            raise Failed("closed before the end of the answer")
        self.data += chunk

    def take(self, n):
        while len(self.data) < n:
            self.more()
        taken, self.data = self.data[:n], self.data[n:]
        return taken

http1_request = (f"GET {path} HTTP/1.1\r\nHost: {authority}\r\n"
                 "Connection: keep-alive\r\n\r\n").encode()

def get_http1(s):
    s.sendall(http1_request)
    reader = Reader(s)
    while b"\r\n\r\n" not in reader.data:
        reader.more()
    head = reader.take(reader.data.index(b"\r\n\r\n") + 4)
    if not head.startswith(b"HTTP/1.1 200"):
        raise Failed(head.split(b"\r\n", 1)[0].decode())
    length = next((int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")[1:]
                   if line.lower().startswith(b"content-length:")), None)
    if length is None:
        raise Failed("no Content-Length")
    return reader.take(length)

def frame(kind, flags, stream, payload=b""):
    return (len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") +
            payload)

def hpack_integer(value, prefix_bits, first=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out, value = [first | limit], value - limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    return bytes(out + [value])

def literal(name_index, value):  # without indexing, the name from the static table
    return hpack_integer(name_index, 4) + hpack_integer(len(value), 7) + value

DATA, HEADERS, RST_STREAM, SETTINGS, GOAWAY = 0, 1, 3, 4, 7
END_STREAM, ACK, END_HEADERS, PADDED, PRIORITY = 1, 1, 4, 8, 32
# Static table: 2 :method GET, 7 :scheme https, 4 :path, 1 :authority.
header_block = b"\x82\x87" + literal(4, path.encode()) + literal(1, authority.encode())
h2_request = (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(SETTINGS, 0, 0) +
              frame(HEADERS, END_STREAM | END_HEADERS, 1, header_block))
# Static table entries 8 to 14 are :status 200, 204, 206, 304, 400, 404 and 500.
statuses = {0x88: 200, 0x89: 204, 0x8a: 206, 0x8b: 304, 0x8c: 400, 0x8d: 404, 0x8e: 500}

def get_http2(s):
    s.sendall(h2_request)
    reader, body = Reader(s), b""
    while True:
        head = reader.take(9)
        kind, flags = head[3], head[4]
        stream = int.from_bytes(head[5:9], "big") & 0x7FFFFFFF
        payload = reader.take(int.from_bytes(head[:3], "big"))
        if kind == SETTINGS and not flags & ACK:
            s.sendall(frame(SETTINGS, ACK, 0))
        elif kind == GOAWAY:
            raise Failed("GOAWAY")
        elif kind == RST_STREAM and stream == 1:
            raise Failed("RST_STREAM")
        elif kind in (DATA, HEADERS) and stream == 1:
            if flags & PADDED:
                payload = payload[1:len(payload) - payload[0]]
            if kind == DATA:
                body += payload
            else:
                if flags & PRIORITY:
                    payload = payload[5:]
                # A status coded as a literal is left to the comparison of the answer's bytes.
                status = statuses.get(payload[0], 200) if payload else 200
                if status != 200:
                    raise Failed(f"status {status}")
            if flags & END_STREAM:
                return body

context = None
if mode != "plain":
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context_alpn = "h2" if mode == "h2" else "http/1.1"
    context.set_alpn_protocols([context_alpn])

sockets = []
began = time.monotonic()
try:
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
        if context:
            s = context.wrap_socket(s)
            if s.selected_alpn_protocol() != context_alpn:
                raise Failed(f"ALPN gave {s.selected_alpn_protocol()}, not {context_alpn}")
        sockets.append(s)
        body = get_http2(s) if mode == "h2" else get_http1(s)
        if body != expected:
            raise Failed(f"an answer of {len(body)} bytes differs from the expected one")
except (OSError, Failed) as e:
    sys.exit(f"connection {len(sockets)}: {e}")
print(f"ready {time.monotonic() - began:.1f}", flush=True)
time.sleep(3600)
EOF

# Holds count connections of the mode (plain, h1 or h2 as for hold.py) to the port while it
# samples the processes' resident size. Sets before_kib, held_kib, per_connection_kib and
# open_seconds (the time taken to open them all).
measure_idle() {  # mode port count pid...
  local mode=$1 port=$2 count=$3 log=$work/hold-$1-$2.log hold_pid kib open
  shift 3
  before_kib=$(rss_sum_kib "$@")
  python3 "$work/hold.py" "$mode" "$port" "$count" "$info_path" "$work/info.json" >"$log" 2>&1 &
  hold_pid=$!
  track_pid "$hold_pid"
  for _ in $(seq 1200); do
    grep -q '^ready' "$log" && break
    kill -0 "$hold_pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q '^ready' "$log"; then
    stop_process "$hold_pid"
    die "could not open $count $mode connections to port $port: $(cat "$log")"
  fi
  open_seconds=$(awk '/^ready/ { print $2 }' "$log")
  held_kib=0
  for _ in 1 2 3 4; do
    sleep 0.5
    kib=$(rss_sum_kib "$@")
    [ "$kib" -gt "$held_kib" ] && held_kib=$kib
  done
  open=$(ss -Htn state established "( sport = :$port )" | wc -l)
  stop_process "$hold_pid"
  [ "$open" -eq "$count" ] || die "only $open of $count $mode connections to port $port were" \
    "still open when measured (opening them took $open_seconds s)"
  per_connection_kib=$(awk -v d=$((held_kib - before_kib)) -v n="$count" \
    'BEGIN { printf "%.2f", d / n }')
}

# Sets memory[case.server] to "per-connection before held open-seconds" for the report.
declare -A memory
record_idle() {  # case server mode port count pid...
  local key=$1.$2
  shift 2
  measure_idle "$@"
  memory[$key]="$per_connection_kib $before_kib $held_kib $open_seconds"
}

# --- run ----------------------------------------------------------------------------------------
echo "Machine: $cores cores ($(cpu_model)), shared by"
echo "the load generators and the servers. $(nginx -v 2>&1 | sed 's/.*: //'),"
echo "$(wrk -v 2>&1 | awk 'NR == 1 { print $1, $2 }'), $(h2load --version | sed 's/.*: //')."
report_busy "the figures"
echo

start_gateway "$work/gateway-http" http --cleanup-timeout "$idle_timeout"
http_port=$gateway_port
curl -sS --fail -o "$work/info.json" "http://127.0.0.1:$http_port$info_path" ||
  die "GET $info_path failed on the gateway"
start_nginx "$work/info.json"
curl -sS --fail -o "$work/nginx-info.json" "http://127.0.0.1:$nginx_http_port$info_path" ||
  die "GET $info_path failed on nginx"
cmp -s "$work/info.json" "$work/nginx-info.json" || die "nginx does not serve the same bytes"
echo "Answer: $(stat -c %s "$work/info.json") bytes of JSON, the same from both servers."
echo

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

# Memory before throughput on each server (see the top), then HTTP/1.1 on the same ones.
record_idle plain gateway plain "$http_port" "$idle_plain" "$gateway_pid"
record_idle plain nginx plain "$nginx_http_port" "$idle_plain" "${nginx_pids[@]}"
run_protocol h1 wrk "http://127.0.0.1:$http_port$info_path" \
  "http://127.0.0.1:$nginx_http_port$info_path"
stop_gateway

start_tls_gateway "$work/gateway-https-h1"
start_nginx "$work/info.json"
record_idle h1 gateway h1 "$gateway_port" "$idle_tls" "$gateway_pid"
record_idle h1 nginx h1 "$nginx_https_port" "$idle_tls" "${nginx_pids[@]}"
stop_gateway

start_tls_gateway "$work/gateway-https-h2"
https_port=$gateway_port
start_nginx "$work/info.json"
record_idle h2 gateway h2 "$https_port" "$idle_tls" "$gateway_pid"
record_idle h2 nginx h2 "$nginx_https_port" "$idle_tls" "${nginx_pids[@]}"
run_protocol h2 h2load "https://127.0.0.1:$https_port$info_path" \
  "https://127.0.0.1:$nginx_https_port$info_path"
stop_gateway

# --- report -------------------------------------------------------------------------------------
status=0

report_throughput() {  # key title bar
  local key=$1 bar=$3 target g n ratio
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
  check_bar "$ratio >= $bar"
  echo "  ratio    $ratio (bar >= $bar) $verdict"
  echo
}

report_idle() {  # case title bar-KiB
  local key=$1 bar=$3 target per before held seconds
  echo "$2"
  for target in gateway nginx; do
    read -r per before held seconds <<<"${memory[$key.$target]}"
    printf '  %-8s %7s KiB per connection   (VmRSS %s -> %s MiB; opened in %s s)\n' "$target" \
      "$per" "$(mib "$before")" "$(mib "$held")" "$seconds"
  done
  read -r per _ <<<"${memory[$key.gateway]}"
  check_bar "$per <= $bar"
  echo "  bar: gateway <= $bar KiB per connection $verdict"
  echo
}

report_throughput h1 "HTTP/1.1 keep-alive, wrk -t2 -c64 -d${duration}s" "$h1_ratio_bar"
report_throughput h2 "HTTP/2 over TLS, h2load -t2 -c16 -m10 -D $duration" "$h2_ratio_bar"
report_idle plain "Idle HTTP/1.1 keep-alive connections, $idle_plain held" "$plain_bar_kib"
report_idle h1 "Idle HTTP/1.1 over TLS connections, $idle_tls held" "$tls_bar_kib"
report_idle h2 "Idle HTTP/2 over TLS connections, $idle_tls held" "$tls_bar_kib"
exit "$status"
