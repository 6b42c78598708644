#!/usr/bin/env bash
# Streams (POST /v1/start-stream: the local transfer client's output, its stdio-tar framing
# stripped, piped into ffmpeg writing HLS) against the same pipeline started directly, in the same
# run, with the same media and the same ffmpeg options:
#
#   bench/stream_throughput.sh [INSTALL_DIR]    (default ./install, made by
#                                                "cmake --install build --prefix install")
#
# 1. Time to playlist: 25 s of 640x360 testsrc + sine (H.264 + AAC, faststart MP4) transcoded with
#    libx264 veryfast into 2 s segments. The gateway's time is from sending the request to its 200
#    answer, which comes once ffmpeg has made the playlist; the limit is
#    "trenk | unframe | ffmpeg -i pipe:0 <the same options> -f hls x.m3u8", timed from its start
#    until x.m3u8 exists (looked for every 2 ms). The transfer client runs with the command line
#    the gateway logged for it; "unframe" (stream_throughput.py) strips the framing of the one
#    file with 1 MiB reads. Bar: gateway <= 1.1 x the limit.
# 2. Copy throughput: 12 s of noisy 1280x720 at a high bit rate (MPEG-TS, some 280 MB) through
#    "ffmpeg -c copy", so that moving the bytes, not ffmpeg, takes the time: MB/s of the file
#    from the start until ffmpeg has exited with a complete playlist (#EXT-X-ENDLIST), on both
#    sides, and the gateway's own CPU time per GB. No bar: the gateway copies in pieces of at most
#    1 KiB, and the figure shows what that costs.
#
# Both sides write the same number of segments, or the run fails. Gateway, transfer clients and
# ffmpeg share the machine's cores, so the script says how busy the machine was before it
# started. Needs Debian's ffmpeg (with libx264) in /usr/bin; builds nothing; everything runs from
# a temporary directory, removed on exit, and every process started is stopped.
#
# Environment: BENCH_ROUNDS (default 3) repeats both cases, alternating which side goes first,
# and reports every round and the medians.
# Exit status: 0 the bar is met, 1 it is missed, 2 a measurement could not be made.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$repo/bench/lib.sh"
install_dir=${1:-$repo/install}
rounds=${BENCH_ROUNDS:-3}

check_install_dir install_dir trenk-local/trenk
require_positive "$rounds" "BENCH_ROUNDS must be a positive number"
require_tools python3
[ -x /usr/bin/ffmpeg ] || die "no /usr/bin/ffmpeg (apt-get install ffmpeg)"

echo "Machine: $(nproc) cores ($(cpu_model)), shared by the gateway, the transfer clients and"
echo "ffmpeg. $(/usr/bin/ffmpeg -hide_banner -version | head -n 1 | awk '{ print $1, $3 }')."
report_busy "the times" "; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
export TOLVANE_INSTALL_DIR=$install_dir
exec python3 "$repo/bench/stream_throughput.py" --rounds "$rounds"
