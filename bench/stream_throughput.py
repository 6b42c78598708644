"""Streams through the gateway against the same pipeline started directly; see
stream_throughput.sh.

  [--rounds N] [--bar B]    The benchmark (needs TOLVANE_INSTALL_DIR).
  unframe                   Copies the one file of a stdio-tar stream on standard input ("File:
                            name", "Size: n", blank line, n bytes) to standard output as bare
                            bytes, with large reads: what the gateway's stream processor does,
                            without its HTTP side. Exit status 1 when the input ended early or did
                            not start with a file head.
"""

import os
import sys

# --- unframe ------------------------------------------------------------------------------------
# The filter sits on the timed path of the direct pipeline, so it starts as lean as it can: run
# with -S -I, and done before the benchmark's imports, its start costs some 30 ms of the
# interpreter's instead of the 100-200 ms that importing the site packages takes here.
UNFRAME_READ = 1 << 20


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def unframe():
    data = b""
    while b"\n\n" not in data:
        chunk = os.read(0, 65536)
        if not chunk:
            return 1
        data += chunk
    head, rest = data.split(b"\n\n", 1)
    sizes = [line[len(b"Size: "):] for line in head.split(b"\n") if line.startswith(b"Size: ")]
    if not head.startswith(b"File: ") or len(sizes) != 1:
        return 1
    left = int(sizes[0])
    write_all(1, rest[:left])
    left -= min(left, len(rest))
    while left > 0:
        chunk = os.read(0, min(left, UNFRAME_READ))
        if not chunk:
            return 1
        write_all(1, chunk)
        left -= len(chunk)
    return 0


if __name__ == "__main__" and sys.argv[1:] == ["unframe"]:
    sys.exit(unframe())

# --- the benchmark ------------------------------------------------------------------------------
import argparse  # noqa: E402
import json  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import traceback  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))

START_STREAM = "/kestil/tolvane/v1/start-stream"
FFMPEG = "/usr/bin/ffmpeg"
POLL = 0.002  # seconds between looks at a playlist or a process; well under the times measured
DEADLINE = 600  # seconds any one stream may take before the run is given up

# Both sides run ffmpeg with these, between "-i pipe:0" and "-f hls <playlist>".
QUIET = ["-hide_banner", "-nostats", "-loglevel", "warning"]
SEGMENTS = ["-hls_time", "2", "-hls_list_size", "0"]
TRANSCODE = QUIET + ["-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "50",
                     "-c:a", "aac"] + SEGMENTS
COPY = QUIET + ["-c", "copy"] + SEGMENTS

# The transcoded clip: long enough that ffmpeg is still busy when the first segment is out, and
# under 1 MB, so that the encoder, not the transfer, sets the time to the playlist. The copied
# file: noisy 720p at a high bit rate, so that moving its bytes takes the time, not encoding.
CLIP_SECONDS = 25
BIG_SECONDS = 12


class Failed(Exception):
    """A measurement could not be made."""


# --- media --------------------------------------------------------------------------------------
def make_media(directory):
    """The transcoded clip (faststart MP4) and the copied file (MPEG-TS); returns their paths."""
    os.makedirs(directory)
    clip = os.path.join(directory, "clip.mp4")
    big = os.path.join(directory, "big.ts")
    sources = ["-f", "lavfi", "-i", "testsrc=size={}:rate=25", "-f", "lavfi", "-i",
               "sine=frequency=440:sample_rate=48000"]
    clip_sources = [s.format("640x360") for s in sources]
    big_sources = [s.format("1280x720") for s in sources]
    ffmpeg([*clip_sources, "-t", str(CLIP_SECONDS), "-c:v", "libx264", "-preset", "veryfast",
            "-pix_fmt", "yuv420p", "-g", "50", "-c:a", "aac", "-movflags", "+faststart", clip])
    # At some 24 MB a second, audio held back by the muxer's default delay would start past the
    # 5 MB that ffmpeg reads from a pipe to learn the streams: "-muxdelay 0" interleaves it.
    ffmpeg([*big_sources, "-t", str(BIG_SECONDS), "-vf", "noise=alls=40:allf=t", "-c:v",
            "libx264", "-preset", "ultrafast", "-qp", "16", "-pix_fmt", "yuv420p", "-g", "50",
            "-c:a", "aac", "-muxdelay", "0", "-f", "mpegts", big])
    return clip, big


def ffmpeg(args):
    result = subprocess.run([FFMPEG, "-hide_banner", "-loglevel", "error", "-y", *args],
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise Failed(f"ffmpeg {' '.join(args)} failed: {result.stderr.strip()}")


# --- processes ----------------------------------------------------------------------------------
def ended(pid):
    """Whether a process has exited: gone, or a zombie its parent has not reaped yet."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def command_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def cpu_seconds(pid):
    """User and system time of the process itself, all threads, without its children."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def complete(playlist):
    try:
        with open(playlist) as f:
            return "#EXT-X-ENDLIST" in f.read()
    except OSError:
        return False


def segments(playlist):
    with open(playlist) as f:
        return sum(1 for line in f if line.startswith("#EXTINF:"))


# --- the two sides ------------------------------------------------------------------------------
class Result:
    def __init__(self, playlist_s, end_s, segment_count, cpu_s=None):
        self.playlist_s = playlist_s  # until the playlist existed (the gateway: its answer)
        self.end_s = end_s  # until ffmpeg had exited
        self.segments = segment_count
        self.cpu_s = cpu_s  # the gateway's own CPU time for the stream


class GatewaySide:
    """A gateway whose streams run ffmpeg with the given options."""

    def __init__(self, gateway, serving, root, remote, options):
        self.gateway = gateway
        overrides = {
            "streamconfig.stream_enabled": "true",
            "streamconfig.dir": os.path.dirname(FFMPEG),
            "streamconfig.file_dir": "{root}/var/stream",
            "streamconfig.stream_options": json.dumps(options),
            "streamconfig.playlist_wait_timeout": "120",
            "trenkconfig.run_as_user": "root",
            "trenkconfig.run_as_group": "root",
        }
        self.served = serving.start_serving(root, overrides=overrides, with_spec=False,
                                            kestil_conf=f"root={remote}\n")

    def stream(self, source):
        served = self.served
        pid = served.proc.pid
        body = json.dumps({"transfer_spec": {
            "direction": "receive", "remote_host": "127.0.0.1", "authentication": "token",
            "token": "t", "paths": [{"source": source}]}}).encode()
        cpu_before = cpu_seconds(pid)
        start = time.monotonic()
        status, _, answer = served.request("POST", START_STREAM,
                                           {"Content-Type": "application/json"}, body)
        answered = time.monotonic()
        if status != 200:
            raise Failed(f"start-stream answered {status}: {answer!r}\n{self.log_tail()}")
        stream_id = json.loads(answer)["transfer_spec_id"]
        playlist = os.path.join(served.stream_dir, stream_id, f"{stream_id}.m3u8")
        transcoders = [c for c in self.gateway.children(pid) if command_name(c) == "ffmpeg"]
        while not all(ended(c) for c in transcoders):
            if time.monotonic() - start > DEADLINE:
                raise Failed(f"the gateway's stream did not end in {DEADLINE} s")
            time.sleep(POLL)
        done = time.monotonic()
        cpu = cpu_seconds(pid) - cpu_before
        if not complete(playlist):
            raise Failed(f"the gateway's playlist has no end: {playlist}\n{self.log_tail()}")
        count = segments(playlist)
        # The gateway's children are reaped before the next stream starts.
        while self.gateway.children(pid):
            time.sleep(0.01)
        shutil.rmtree(os.path.dirname(playlist))
        return Result(answered - start, done - start, count, cpu)

    def transfer_command(self):
        """The transfer client's command line of the latest stream, as the gateway logged it."""
        found = re.findall(r"Building exec command (\S+) \[([^\]]*)\]", self.log())
        if not found:
            raise Failed("the gateway did not log its transfer client's command line")
        program, args = found[-1]
        return [program, *args.split()]

    def log(self):
        return self.gateway.stderr_so_far(self.served.proc)

    def log_tail(self):
        return "\n".join(self.log().splitlines()[-8:])

    def stop(self):
        self.served.kill()


def direct_stream(transfer_command, options, out_dir, env):
    """trenk | unframe | ffmpeg -i pipe:0 <options> -f hls out_dir/x.m3u8, started in the order
    the gateway starts its children (ffmpeg first)."""
    os.makedirs(out_dir)
    playlist = os.path.join(out_dir, "x.m3u8")
    logs = {name: open(os.path.join(out_dir, f"{name}.log"), "w")
            for name in ("trenk", "unframe", "ffmpeg")}
    client_r, client_w = os.pipe()
    media_r, media_w = os.pipe()
    procs = []
    try:
        start = time.monotonic()
        procs.append(subprocess.Popen([FFMPEG, "-i", "pipe:0", *options, "-f", "hls", playlist],
                                      stdin=media_r, stdout=subprocess.DEVNULL,
                                      stderr=logs["ffmpeg"], env=env))
        procs.append(subprocess.Popen([sys.executable, "-S", "-I", os.path.abspath(__file__),
                                       "unframe"],
                                      stdin=client_r, stdout=media_w, stderr=logs["unframe"],
                                      env=env))
        procs.append(subprocess.Popen(transfer_command, stdin=subprocess.DEVNULL,
                                      stdout=client_w, stderr=logs["trenk"], env=env))
        for fd in (client_r, client_w, media_r, media_w):
            os.close(fd)
        client_r = client_w = media_r = media_w = -1
        transcoder = procs[0]
        while not os.path.exists(playlist):
            if transcoder.poll() is not None or time.monotonic() - start > DEADLINE:
                break
            time.sleep(POLL)
        made = time.monotonic()
        transcoder.wait(timeout=DEADLINE)
        done = time.monotonic()
        for p in procs[1:]:
            p.wait(timeout=DEADLINE)
    finally:
        for fd in (client_r, client_w, media_r, media_w):
            if fd >= 0:
                os.close(fd)
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        for f in logs.values():
            f.close()
    codes = [p.returncode for p in procs]
    if codes != [0, 0, 0] or not complete(playlist):
        text = "".join(read_text(os.path.join(out_dir, f"{n}.log")) for n in logs)
        raise Failed(f"the direct pipeline failed (ffmpeg, unframe, trenk: {codes}): {text}")
    count = segments(playlist)
    shutil.rmtree(out_dir)
    return Result(made - start, done - start, count)


def read_text(path):
    with open(path, errors="backslashreplace") as f:
        return f.read()


# --- report -------------------------------------------------------------------------------------
def median(values):
    return statistics.median(values)


def mbps(size, seconds):
    return size / seconds / 1e6


def rounds_text(values, fmt):
    return ", ".join(fmt.format(v) for v in values)


def run(rounds, bar):
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
    import gateway  # noqa: E402  (the tests' helpers; they read TOLVANE_INSTALL_DIR)
    import serving  # noqa: E402

    work = tempfile.mkdtemp(prefix="tolvane-stream-")
    sides = []
    try:
        os.chmod(work, 0o755)
        remote = os.path.join(work, "remote")
        made_at = time.monotonic()
        clip, big = make_media(os.path.join(remote, "media"))
        clip_source, big_source = "/media/clip.mp4", "/media/big.ts"
        clip_bytes, big_bytes = os.path.getsize(clip), os.path.getsize(big)
        print(f"Media (made in {time.monotonic() - made_at:.1f} s): clip.mp4 {CLIP_SECONDS} s of "
              f"640x360 testsrc + sine, H.264 + AAC, faststart, {clip_bytes / 1e6:.1f} MB; "
              f"big.ts {BIG_SECONDS} s of noisy 1280x720, MPEG-TS, {big_bytes / 1e6:.1f} MB")

        transcode = GatewaySide(gateway, serving, os.path.join(work, "gw-transcode"), remote,
                                TRANSCODE)
        sides.append(transcode)
        copy = GatewaySide(gateway, serving, os.path.join(work, "gw-copy"), remote, COPY)
        sides.append(copy)
        env = gateway.child_env({"KESTIL_SCP_TOKEN": "t"})

        # One untimed stream on each side first: the files are read into the page cache,
        # ffmpeg's libraries too, and the gateway's log gives the transfer client's command line,
        # which the direct pipeline then runs unchanged.
        transcode.stream(clip_source)
        clip_command = transcode.transfer_command()
        copy.stream(big_source)
        big_command = copy.transfer_command()
        direct_dir = os.path.join(work, "direct")
        direct_stream(clip_command, TRANSCODE, direct_dir, env)
        direct_stream(big_command, COPY, direct_dir, env)
        print(f"Transfer client, as the gateway runs it: {' '.join(clip_command)}")
        print(f"ffmpeg -i pipe:0 {' '.join(TRANSCODE)} -f hls <dir>/<id>.m3u8")
        print(f"ffmpeg -i pipe:0 {' '.join(COPY)} -f hls <dir>/<id>.m3u8")
        print()

        results = {key: [] for key in ("clip.gateway", "clip.direct", "big.gateway",
                                       "big.direct")}
        steps = {
            "clip.gateway": lambda: transcode.stream(clip_source),
            "clip.direct": lambda: direct_stream(clip_command, TRANSCODE, direct_dir, env),
            "big.gateway": lambda: copy.stream(big_source),
            "big.direct": lambda: direct_stream(big_command, COPY, direct_dir, env),
        }
        for rnd in range(1, rounds + 1):
            # Which side goes first alternates, so that neither always meets a warmer machine.
            for pair in (("clip.gateway", "clip.direct"), ("big.gateway", "big.direct")):
                for key in (pair if rnd % 2 else pair[::-1]):
                    results[key].append(steps[key]())
                    os.sync()  # the segments just written are not flushed during the next run
            cg, cd = results["clip.gateway"][-1], results["clip.direct"][-1]
            bg, bd = results["big.gateway"][-1], results["big.direct"][-1]
            print(f"round {rnd}: time to playlist: gateway {cg.playlist_s:.3f} s, limit "
                  f"{cd.playlist_s:.3f} s (ffmpeg ended after {cg.end_s:.2f} s, {cd.end_s:.2f} s)")
            print(f"         copy: gateway {mbps(big_bytes, bg.end_s):.1f} MB/s "
                  f"({bg.end_s:.2f} s), limit {mbps(big_bytes, bd.end_s):.1f} MB/s "
                  f"({bd.end_s:.2f} s)", flush=True)
            for g, d in ((cg, cd), (bg, bd)):
                if g.segments != d.segments:
                    raise Failed(f"the gateway made {g.segments} segments, the direct pipeline "
                                 f"{d.segments}")
    finally:
        for side in sides:
            side.stop()
        shutil.rmtree(work, ignore_errors=True)

    seconds = {key: {field: [getattr(r, field) for r in rs] for field in ("playlist_s", "end_s")}
               for key, rs in results.items()}
    rates = {key: [mbps(big_bytes, r.end_s) for r in results[key]]
             for key in ("big.gateway", "big.direct")}

    def line(label, values, unit):
        fmt = "{:.1f}" if unit == "MB/s" else "{:.3f}"
        print(f"  {label:<38} {fmt.format(median(values)):>8} {unit:<4}   "
              f"(rounds: {rounds_text(values, fmt)})")

    status = 0
    print()
    print(f"Medians of {rounds} round(s); MB = 10^6 bytes.")
    print()
    print("1. Time to playlist: clip.mp4 transcoded (libx264 veryfast, AAC, 2 s segments)")
    line("gateway: request to its 200 answer", seconds["clip.gateway"]["playlist_s"], "s")
    line("limit: trenk | unframe | ffmpeg", seconds["clip.direct"]["playlist_s"], "s")
    ratio = median(seconds["clip.gateway"]["playlist_s"]) / median(
        seconds["clip.direct"]["playlist_s"])
    verdict = "PASS" if ratio <= bar else "FAIL"
    if verdict == "FAIL":
        status = 1
    print(f"  ratio gateway/limit {ratio:.3f} (bar <= {bar}) {verdict}")
    line("gateway: until ffmpeg ended", seconds["clip.gateway"]["end_s"], "s")
    line("limit: until ffmpeg ended", seconds["clip.direct"]["end_s"], "s")
    print()
    print(f"2. Copy throughput: big.ts ({big_bytes / 1e6:.1f} MB), ffmpeg -c copy, from the start "
          "until ffmpeg ended")
    line("gateway", rates["big.gateway"], "MB/s")
    line("limit: trenk | unframe | ffmpeg", rates["big.direct"], "MB/s")
    print(f"  ratio gateway/limit {median(rates['big.gateway']) / median(rates['big.direct']):.3f}"
          " (no bar)")
    line("gateway: time to playlist", seconds["big.gateway"]["playlist_s"], "s")
    line("limit: time to playlist", seconds["big.direct"]["playlist_s"], "s")
    cpu = median([r.cpu_s for r in results["big.gateway"]]) / (big_bytes / 1e9)
    print(f"  gateway process CPU (children apart)  {cpu:8.2f} s/GB")
    return status


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--bar", type=float, default=1.1,
                        help="largest ratio of the gateway's time to playlist to the direct one")
    args = parser.parse_args(argv)
    try:
        return run(args.rounds, args.bar)
    except (Failed, OSError, subprocess.SubprocessError, AssertionError) as e:
        print(f"stream_throughput: {e}", file=sys.stderr)
        return 2
    except Exception:  # noqa: BLE001  a broken run is no missed bar: exit status 2, not 1
        traceback.print_exc()
        return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
