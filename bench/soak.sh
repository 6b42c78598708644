#!/usr/bin/env bash
# Soak: two gateways (plain HTTP/1.1, and TLS with HTTP/2) each fed a steady mix of transfers for
# a number of minutes: downloads (one file, zip, HTTP/2 over TLS, cut by the client, failed by the
# transfer client) and uploads over both WebSocket protocols (completed, cut, failed). At the end
# each gateway's descriptors, threads, children and transfer registries must be back at their
# starting values (its resident memory is reported beside), and its log must hold no error line
# the mix did not cause. Not part of CI.
#
#   bench/soak.sh [INSTALL_DIR] [-- soak.py options]
#       INSTALL_DIR (default ./install) from "cmake --install build --prefix install".
#       Options: --minutes N (default 10), --rate R transfers started per second over both
#       gateways (default 10), --workers W per gateway (default 8).
# Exit status: 0 everything came back, 1 something did not, 2 the run could not be made.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
install_dir=${1:-$repo/install}
[ "${1:-}" = "--" ] && install_dir=$repo/install
shift $(( $# > 0 ? 1 : 0 )) || true
[ "${1:-}" = "--" ] && shift
[ -x "$install_dir/kestil-tolvane-server" ] || { echo "no gateway in $install_dir" >&2; exit 2; }
for tool in curl openssl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done
export TOLVANE_INSTALL_DIR=$install_dir
exec python3 "$repo/bench/soak.py" "$@"
