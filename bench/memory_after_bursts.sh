#!/usr/bin/env bash
# Memory after bursts: rounds of 1,000 TLS connections (HTTP/1.1 with one request each, and
# HTTP/2) opened together and closed together; the gateway's resident size after each round has
# settled, against its size before the first. Bar: the final size at most 2 x the starting size
# (the freed memory goes back to the system; what stays is the allocator's and TLS's caches).
#
#   bench/memory_after_bursts.sh [INSTALL_DIR] [-- memory_after_bursts.py options]
#       INSTALL_DIR (default ./install) from "cmake --install build --prefix install".
#       Options: --connections N (1000), --rounds R (4), --settle S seconds (15), --bar B (2.0).
# Exit status: 0 the bar is met, 1 it is not, 2 the run could not be made.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
source "$repo/bench/lib.sh"
install_dir=${1:-$repo/install}
[ "${1:-}" = "--" ] && install_dir=$repo/install
shift $(( $# > 0 ? 1 : 0 )) || true
[ "${1:-}" = "--" ] && shift
check_install_dir install_dir
command -v openssl >/dev/null || die "missing openssl"
[ "$(ulimit -n)" -ge 1300 ] || ulimit -n 4096 2>/dev/null || die "the open-file limit is too low"
export TOLVANE_INSTALL_DIR=$install_dir
exec python3 "$repo/bench/memory_after_bursts.py" "$@"
