# shellcheck shell=bash
# Shared by the benchmark scripts: sourced after "set -euo pipefail", never run on its own.
# Messages carry the script's name (http_info, download_throughput, ...).

bench_name=$(basename "$0" .sh)

# The TLS suites of the gateway, given to nginx so that both servers negotiate alike.
tls_ciphers=ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256
tls_ciphers+=:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305

# Decimals of a median taken between the two middle values of an even count.
median_decimals=2

# --- checks -------------------------------------------------------------------------------------
# A measurement could not be made: exit status 2.
die() {
  echo "$bench_name: $*" >&2
  exit 2
}

require_positive() {  # value message: dies unless the value is a positive whole number
  [[ $1 =~ ^[1-9][0-9]*$ ]] || die "$2"
}

# Dies unless the install directory holds the gateway and the other named programs; then makes
# the variable that names it absolute.
check_install_dir() {  # variable-name [program...]
  local -n dir=$1
  local program
  shift
  [ -x "$dir/kestil-tolvane-server" ] ||
    die "no kestil-tolvane-server in $dir (cmake --install build --prefix install)"
  for program in "$@"; do
    [ -x "$dir/$program" ] || die "no $program in $dir"
  done
  dir=$(cd "$dir" && pwd)
}

# Installs the benchmark tools (scripts/setup-bench-deps, as root) when any is missing.
need_bench_tools() {  # tool...
  local tool
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      "$(dirname "${BASH_SOURCE[0]}")/../scripts/setup-bench-deps" ||
        die "cannot install the benchmark tools"
      return 0
    fi
  done
}

# Dies on the first tool that is not installed.
require_tools() {  # tool...
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || die "$tool is missing"
  done
}

# Raises the open-file limit to 65536, else to the hard limit; fails when 65536 was refused.
raise_fd_limit() {
  ulimit -n 65536 2>/dev/null && return 0
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
  return 1
}

# --- processes and the work directory -----------------------------------------------------------
# Makes the temporary directory $work; on exit every process in pids is stopped and $work removed.
start_work_dir() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$bench_name.XXXXXX")
  pids=()
  trap stop_all EXIT
  trap 'exit 2' INT TERM HUP
}

# shellcheck disable=SC2317  # called by the trap
stop_all() {
  local pid
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    end_process "$pid" 50
  done
  rm -rf "$work"
}

# Waits up to tenths tenths of a second for the process to end, then KILLs it; reaps it.
end_process() {  # pid tenths
  for _ in $(seq "$2"); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# Hands a background process to the exit clean-up.
track_pid() {  # pid
  pids+=("$1")
}

# Takes a process that has ended or been stopped off the clean-up list.
forget_pid() {  # pid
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
  track_pid "$pid"
  wait "$pid" || rc=$?
  forget_pid "$pid"
  return "$rc"
}

# TERM, up to 20 s to end, then KILL; reaps the process and forgets it.
stop_process() {  # pid
  kill -TERM "$1" 2>/dev/null || true
  end_process "$1" 200
  forget_pid "$1"
}

# --- network ------------------------------------------------------------------------------------
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits up to 10 s for curl to succeed on the URL.
wait_for_http() {  # url curl-options...
  local url=$1
  shift
  for _ in $(seq 100); do
    curl -sS -o /dev/null "$@" "$url" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# A self-signed P-256 certificate for localhost and 127.0.0.1: $work/server.crt, $work/server.key.
make_certificate() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
    -keyout "$work/server.key" -out "$work/server.crt" 2>"$work/openssl.log" ||
    die "openssl req failed: $(cat "$work/openssl.log")"
}

# --- gateway ------------------------------------------------------------------------------------
# The listener settings of a benchmarked gateway: loopback, a port of its choosing (read back from
# its log), the certificate of make_certificate, no system log.
gateway_server_properties() {  # scheme
  echo "serverconfig.scheme=$1"
  echo "serverconfig.host=127.0.0.1"
  echo "serverconfig.port=0"
  echo "serverconfig.sys_log_disabled=true"
  echo "serverconfig.cert=$work/server.crt"
  echo "serverconfig.key=$work/server.key"
}

# The install tree of a gateway whose transfers run through the local transfer client: the binary,
# the transfer client with its settings naming the script's $remote directory (from the script's
# $install_dir), and a default.properties with every key, then the extra lines given.
# shellcheck disable=SC2154  # install_dir and remote are the calling script's
make_transfer_gateway_tree() {  # dir scheme management-port [property-line...]
  local dir=$1 scheme=$2 management_port=$3
  shift 3
  mkdir -p "$dir/config" "$dir/trenk"
  cp "$install_dir/kestil-tolvane-server" "$dir/"
  cp "$install_dir/trenk-local/trenk" "$dir/trenk/trenk"
  echo "root=$remote" >"$dir/trenk/kestil.conf"
  echo 0123456789abcdef >"$dir/trenk/kestilweb_id.openssh"
  cat >"$dir/config/default.properties" <<EOF
$(gateway_server_properties "$scheme")
serverconfig.cors=["*"]
serverconfig.inbound_data_timeout=60
serverconfig.min_tls_version=1.2
serverconfig.max_tls_version=1.3
transferconfig.zip_compression=1
transferconfig.source_file_list_tmpdir=$dir/var/source-file-lists
transferconfig.cap_transfer_policy=
transferconfig.cap_max_transfer_rate=0
transferconfig.cap_min_transfer_rate=0
transferconfig.scp_passphrase=
transferconfig.management_server_port=$management_port
transferconfig.authorized_olvo_nodes=["*"]
trenkconfig.dir=$dir/trenk
trenkconfig.private_key_path=$dir/trenk/kestilweb_id.openssh
trenkconfig.debug_enabled=false
trenkconfig.log_dir=$dir/var/log/trenk
trenkconfig.destination_root_dir=/
trenkconfig.send_stdio_tar_total_bytes_and_files=false
trenkconfig.run_as_user=root
trenkconfig.run_as_group=root
streamconfig.stream_enabled=false
streamconfig.dir=/usr/bin
streamconfig.file_dir=$dir/var/stream
streamconfig.stream_options=["-c:v","libx264","-f","hls"]
$(printf '%s\n' "$@")
EOF
}

# Copies the install tree of the script's $install_dir to dir and points every path of its
# delivered configuration into the copy (default.properties holds the install prefix as it was
# given to cmake, possibly relative), listening as gateway_server_properties says, on a management
# port of its own, with the extra property lines given.
# shellcheck disable=SC2154  # install_dir is the calling script's
copy_gateway_tree() {  # dir scheme [property-line...]
  local dir=$1 scheme=$2 prefix
  shift 2
  cp -a "$install_dir" "$dir"
  rm -f "$dir/config/gatewayconfig.properties" "$dir/config/tolvane.pid"
  prefix=$(sed -n 's|^trenkconfig\.dir=\(.*\)/trenk-local$|\1|p' "$dir/config/default.properties")
  {
    gateway_server_properties "$scheme"
    echo "transferconfig.management_server_port=$(free_port)"
    printf '%s\n' "$@"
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

# Makes the tree with the script's make_gateway_tree, starts the gateway in it (with the options
# of "start" given) and waits for the line that names its address. Sets gateway_pid and
# gateway_port.
start_gateway() {  # dir scheme [option...]
  local dir=$1 scheme=$2 line=
  shift 2
  make_gateway_tree "$dir" "$scheme"
  (cd "$dir" && exec ./kestil-tolvane-server start "$@" >"$dir/stdout.log" 2>"$dir/stderr.log") &
  gateway_pid=$!
  track_pid "$gateway_pid"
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
  # shellcheck disable=SC2034  # read by the scripts
  gateway_port=${line##*:}
}

# --- nginx --------------------------------------------------------------------------------------
# Writes dir/nginx.conf: one worker per core in the foreground, logs and temporary files under
# dir, no access log. The lines inside "http { }" (types, servers...) come on standard input.
write_nginx_conf() {  # dir worker-connections [main-context line]
  local n=$1 user_line=
  mkdir -p "$n/tmp" "$n/logs"
  # As root the workers would switch to nobody, who cannot enter the private work directory.
  [ "$(id -u)" -eq 0 ] && user_line="user $(id -un) $(id -gn);"
  {
    cat <<EOF
$user_line
worker_processes $(nproc);
${3:-}
daemon off;
pid $n/nginx.pid;
error_log $n/logs/error.log warn;
events { worker_connections $2; }
http {
  access_log off;
  server_tokens off;
  client_body_temp_path $n/tmp/body;
  proxy_temp_path $n/tmp/proxy;
  fastcgi_temp_path $n/tmp/fastcgi;
  uwsgi_temp_path $n/tmp/uwsgi;
  scgi_temp_path $n/tmp/scgi;
EOF
    cat
    echo "}"
  } >"$n/nginx.conf"
}

# The TLS lines of an nginx server block: the gateway's certificate, versions, suites and curve.
nginx_tls_directives() {
  cat <<EOF
    ssl_certificate $work/server.crt;
    ssl_certificate_key $work/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers $tls_ciphers;
    ssl_prefer_server_ciphers on;
    ssl_ecdh_curve prime256v1;
EOF
}

# Checks dir/nginx.conf and starts nginx on it in the background. Sets nginx_pid.
start_nginx_conf() {  # dir
  local n=$1
  nginx -p "$n" -c "$n/nginx.conf" -e "$n/logs/error.log" -t >"$n/test.log" 2>&1 ||
    die "nginx refuses its configuration: $(cat "$n/test.log")"
  nginx -p "$n" -c "$n/nginx.conf" -e "$n/logs/error.log" >"$n/stdout.log" 2>&1 &
  nginx_pid=$!
  track_pid "$nginx_pid"
}

# --- measuring ----------------------------------------------------------------------------------
rss_kib() {  # pid
  awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"
}

# Proportional set size: the process's private pages plus its share of the pages it shares.
pss_kib() {  # pid
  awk '/^Pss:/ { print $2 }' "/proc/$1/smaps_rollup"
}

cpu_ticks() {  # pid...: user + system time of the processes, all threads
  local total=0 p
  for p in "$@"; do
    total=$((total + $(sed 's/.*) //' "/proc/$p/stat" | awk '{ print $12 + $13 }')))
  done
  echo "$total"
}

cpu_model() {
  grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'
}

# Percentage of CPU busy over one second, other work included.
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

# Other work on the machine skews the comparison: says how busy it was, and warns above 10 %.
report_busy() {  # what-is-noisy [more for the line]
  local busy
  busy=$(cpu_busy)
  echo "CPU busy with other work just before the run: $busy%${2:-}"
  [ "$busy" -le 10 ] || echo "$bench_name: warning: the machine is busy; $1 are noisy" >&2
}

median() {  # value...
  printf '%s\n' "$@" | sort -g | awk -v d="$median_decimals" '{ v[NR] = $1 } END {
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%." d "f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

mbps() {  # bytes seconds: MB (10^6 bytes) per second
  awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", (s > 0) ? b / s / 1e6 : 0 }'
}

ratio() {  # a b: a / b to three decimals
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'
}

# Sets verdict to PASS when the awk condition holds, else to FAIL and status (the exit status) to 1.
# shellcheck disable=SC2034  # verdict and status are the caller's
check_bar() {  # awk-condition
  if awk "BEGIN { exit !($1) }"; then
    verdict=PASS
  else
    verdict=FAIL
    status=1
  fi
}
