"""Streams end to end: POST /v1/start-stream runs the local transfer client into Debian's ffmpeg,
answers with the playlist's URL once ffmpeg has made the playlist, and the playlist and its
segments are fetched through the gateway. Scripted stand-ins for ffmpeg show the wait's rules."""

import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import gateway
import serving
from test_download import KESTIL_CONF

START = serving.BASE + "/v1/start-stream"
STREAM = serving.BASE + "/v1/stream/"
DOWNLOAD = serving.BASE + "/v1/download/"
FFMPEG = shutil.which("ffmpeg")
FFPROBE = shutil.which("ffprobe")

# Small and fast on two cores (and under the sanitizers): a keyframe every second so that the
# one-second segments are cut where asked.
STREAM_OPTIONS = ["-hide_banner", "-nostats", "-loglevel", "warning", "-c:v", "libx264",
                  "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "25", "-c:a", "aac",
                  "-hls_time", "1", "-hls_list_size", "0"]

ERROR_IN_STREAMING = "An error occured in streaming. Error message"


def make_media(path, seconds, container):
    """A test pattern with a tone; MP4 with its index first, which a pipe can be read from."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    args = [FFMPEG, "-hide_banner", "-loglevel", "error", "-y",
            "-f", "lavfi", "-i", f"testsrc=duration={seconds}:size=160x120:rate=25",
            "-f", "lavfi", "-i", f"sine=frequency=440:duration={seconds}",
            "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "25",
            "-c:a", "aac", "-shortest"]
    args += ["-movflags", "+faststart", "-f", "mp4"] if container == "mp4" else ["-f", "mpegts"]
    subprocess.run(args + [path], check=True)
    os.chmod(path, 0o644)


def duration(path_or_url):
    out = subprocess.run([FFPROBE, "-v", "error", "-show_entries", "format=duration", "-of",
                          "csv=p=0", path_or_url], check=True, capture_output=True, text=True)
    return float(out.stdout.strip())


def stream_spec(*sources, host="127.0.0.1", **extra):
    spec = {"direction": "receive", "remote_host": host, "authentication": "token", "token": "t",
            "paths": [{"source": s} for s in sources]}
    spec.update(extra)
    return {"transfer_spec": spec}


def inotify_instances(pid):
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == "anon_inode:inotify":
                count += 1
        except OSError:
            pass
    return count


class StreamGateway(unittest.TestCase):
    """A gateway with streaming on, a remote folder for the local transfer client, and the
    transcoder given by FFMPEG_DIR (None: Debian's)."""

    FFMPEG_SCRIPT = None  # shell text of a stand-in transcoder
    FILE_DIR = "{root}/var/stream"
    OVERRIDES = {}

    @classmethod
    def setUpClass(cls):
        # Not a skip: a run without the transcoder would pass with no stream tested.
        if FFMPEG is None or FFPROBE is None:
            raise AssertionError("ffmpeg is not installed: run scripts/setup-deps")
        cls.tmp = tempfile.mkdtemp(prefix="tolvane-stream-")
        os.chmod(cls.tmp, 0o755)
        cls.remote = os.path.join(cls.tmp, "remote")
        os.makedirs(cls.remote)
        cls.prepare_remote()
        ffmpeg_dir = "/usr/bin"
        if cls.FFMPEG_SCRIPT is not None:
            ffmpeg_dir = os.path.join(cls.tmp, "ffmpeg-bin")
            os.makedirs(ffmpeg_dir)
            gateway.write_file(os.path.join(ffmpeg_dir, "ffmpeg"), cls.FFMPEG_SCRIPT)
            os.chmod(os.path.join(ffmpeg_dir, "ffmpeg"), 0o755)
        overrides = {
            "transferconfig.management_server_port": str(gateway.free_port()),
            "trenkconfig.run_as_user": "root",
            "trenkconfig.run_as_group": "root",
            "streamconfig.stream_enabled": "true",
            "streamconfig.dir": ffmpeg_dir,
            "streamconfig.file_dir": cls.FILE_DIR,
            "streamconfig.stream_options": json.dumps(STREAM_OPTIONS),
        }
        overrides.update(cls.OVERRIDES)
        cls.served = serving.start_serving(
            os.path.join(cls.tmp, "gw"), overrides=overrides, with_spec=False,
            kestil_conf=KESTIL_CONF.format(remote=cls.remote))
        cls.file_dir = os.path.join(cls.served.inst.root, "var", "stream")

    @classmethod
    def prepare_remote(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        served = getattr(cls, "served", None)
        if served is not None:
            rc, _, err = served.stop()
            gateway.check_sanitizer_reports(err)
        shutil.rmtree(getattr(cls, "tmp", ""), ignore_errors=True)

    def start_stream(self, body, headers=None):
        status, _, answer = self.served.request(
            "POST", START, dict({"Content-Type": "application/json"}, **(headers or {})),
            json.dumps(body).encode())
        return status, json.loads(answer)

    def log(self):
        return gateway.stderr_so_far(self.served.proc)

    def wait_for_log(self, pattern):
        self.assertTrue(gateway.wait_for_log(self.served.proc, pattern), pattern)

    def wait_no_children(self):
        deadline = time.time() + gateway.WAIT_SECONDS
        while gateway.children(self.served.proc.pid):
            self.assertLess(time.time(), deadline, "children left running")
            time.sleep(0.05)

    def path_of(self, url):
        prefix = f"http://127.0.0.1:{self.served.port}"
        self.assertTrue(url.startswith(prefix), url)
        return url[len(prefix):]

    def wait_until_transcoded(self, playlist_path):
        """The stream's playlist once the transcoder has finished it."""
        deadline = time.time() + gateway.WAIT_SECONDS
        while True:
            status, _, body = self.served.request("GET", playlist_path)
            if status == 200 and b"#EXT-X-ENDLIST" in body:
                return body.decode()
            self.assertLess(time.time(), deadline, f"playlist never ended: {status} {body!r}")
            time.sleep(0.1)


class RealTranscoderTest(StreamGateway):
    # Written with a trailing separator: the stream directory and the wait are the same.
    FILE_DIR = "{root}/var/stream/"

    @classmethod
    def prepare_remote(cls):
        make_media(os.path.join(cls.remote, "media", "clip.mp4"), 4, "mp4")
        make_media(os.path.join(cls.remote, "media", "one.ts"), 2, "ts")
        make_media(os.path.join(cls.remote, "media", "two.ts"), 3, "ts")

    def fetch_stream(self, url):
        """The playlist (once finished) and every segment it names, fetched through the gateway
        into a folder; returns the local playlist's path."""
        playlist = self.wait_until_transcoded(self.path_of(url))
        folder = tempfile.mkdtemp(dir=self.tmp)
        base = self.path_of(url).rsplit("/", 1)[0]
        segments = [line for line in playlist.splitlines() if line and not line.startswith("#")]
        self.assertGreater(len(segments), 1, playlist)
        for name in segments:
            status, headers, data = self.served.request("GET", f"{base}/{name}")
            self.assertEqual(status, 200, name)
            self.assertEqual(headers["Content-Type"], "video/mp2t")
            gateway.write_file(os.path.join(folder, name), "")
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        local = os.path.join(folder, "index.m3u8")
        gateway.write_file(local, playlist)
        return local

    def test_playlist_and_segments_play_for_the_source_duration(self):
        status, answer = self.start_stream(stream_spec("/media/clip.mp4"),
                                           {"Host": "media.example:8443"})
        self.assertEqual(status, 200, answer)
        sid = answer["transfer_spec_id"]
        self.assertRegex(sid, r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                              r"[0-9a-f]{12}$")
        # The configured scheme and the Host header as received.
        self.assertEqual(answer["url"],
                         f"http://media.example:8443{STREAM}{sid}/{sid}.m3u8")
        # The playlist existed when the answer came.
        self.assertTrue(os.path.isfile(os.path.join(self.file_dir, sid, f"{sid}.m3u8")))
        url = f"http://127.0.0.1:{self.served.port}{STREAM}{sid}/{sid}.m3u8"
        local = self.fetch_stream(url)
        self.assertAlmostEqual(duration(local), 4.0, delta=0.5)
        self.wait_no_children()
        log = self.log()
        self.assertIn(f"m3u8 file created {os.path.join(self.file_dir, sid, sid + '.m3u8')}", log)
        self.assertIn(f"Stream ready for download {sid}", log)
        self.assertIn("Stream processing file clip.mp4", log)
        self.assertNotIn(ERROR_IN_STREAMING, log)

    def test_two_files_reach_the_transcoder_back_to_back(self):
        status, answer = self.start_stream(stream_spec("/media/one.ts", "/media/two.ts"))
        self.assertEqual(status, 200, answer)
        local = self.fetch_stream(answer["url"])
        self.assertAlmostEqual(duration(local), 5.0, delta=0.6)

    def test_the_identifier_also_serves_one_download(self):
        status, answer = self.start_stream(stream_spec("/media/one.ts"))
        self.assertEqual(status, 200, answer)
        status, _, data = self.served.request("GET", DOWNLOAD + answer["transfer_spec_id"])
        self.assertEqual(status, 200)
        with open(os.path.join(self.remote, "media", "one.ts"), "rb") as f:
            self.assertEqual(data, f.read())
        status, _, _ = self.served.request("GET", DOWNLOAD + answer["transfer_spec_id"])
        self.assertEqual(status, 404)

    def test_transfer_failing_before_data_still_answers_with_the_url(self):
        status, answer = self.start_stream(stream_spec("/media/clip.mp4",
                                                       host="refuse.example"))
        self.assertEqual(status, 200, answer)
        sid = answer["transfer_spec_id"]
        self.assertTrue(answer["url"].endswith(f"{STREAM}{sid}/{sid}.m3u8"))
        self.assertFalse(os.path.exists(os.path.join(self.file_dir, sid, f"{sid}.m3u8")))
        self.wait_no_children()
        self.wait_for_log(re.escape(ERROR_IN_STREAMING) + r".*Operation : Initiate ZORV transfer")

    def test_rejected_requests_make_no_stream_directory(self):
        cases = [
            # (body, status, operation in the description)
            (stream_spec("/media/clip.mp4", zorv_port="33001"), 500,
             "Unmarshalling Stream Transfer Spec"),
            # A client-chosen identifier names the directory: it must stay one plain name.
            (stream_spec("/media/clip.mp4", tags={"kestil": {"xfer_id": "../../escape"}}), 400,
             "Invalid Transfer Spec received - invalid transfer id for a stream"),
        ]
        before = sorted(os.listdir(self.file_dir))
        for body, want, operation in cases:
            with self.subTest(operation=operation):
                status, answer = self.start_stream(body)
                self.assertEqual(status, want, answer)
                self.assertEqual(answer["code"], "ERR")
                self.assertEqual(answer["message"], "TRANSFER_SPEC_ERR")
                self.assertIn(operation, answer["description"])
        self.assertEqual(sorted(os.listdir(self.file_dir)), before)
        self.assertFalse(os.path.exists(os.path.join(self.file_dir, "..", "..", "escape")))
        self.assertEqual(gateway.children(self.served.proc.pid), [])

    def test_twenty_streams_at_once_all_play_and_leave_nothing_behind(self):
        pid = self.served.proc.pid
        self.wait_no_children()
        descriptors = gateway.open_descriptors(pid)
        with concurrent.futures.ThreadPoolExecutor(20) as pool:
            answers = list(pool.map(lambda _: self.start_stream(stream_spec("/media/one.ts")),
                                    range(20)))
        for status, answer in answers:
            self.assertEqual(status, 200, answer)
        self.assertEqual(len({a["transfer_spec_id"] for _, a in answers}), 20)
        for _, answer in answers:
            self.assertAlmostEqual(duration(self.fetch_stream(answer["url"])), 2.0, delta=0.5)
        self.wait_no_children()
        deadline = time.time() + gateway.WAIT_SECONDS
        while gateway.open_descriptors(pid) > descriptors or inotify_instances(pid):
            self.assertLess(time.time(), deadline,
                            f"descriptors {gateway.open_descriptors(pid)} > {descriptors}, "
                            f"inotify instances {inotify_instances(pid)}")
            time.sleep(0.05)


class UnauthorisedHostTest(StreamGateway):
    OVERRIDES = {"transferconfig.authorized_olvo_nodes": '["^allowed\\\\.example$"]'}

    def test_remote_host_outside_the_authorised_nodes(self):
        status, answer = self.start_stream(stream_spec("/media/clip.mp4", host="other.example"))
        self.assertEqual(status, 400, answer)
        self.assertEqual(answer["message"], "TRANSFER_SPEC_ERR")
        self.assertIn("Invalid Transfer Spec received - invalid remote host",
                      answer["description"])
        self.assertEqual(os.listdir(self.file_dir), [])
        self.assertEqual(gateway.children(self.served.proc.pid), [])


# A transcoder that writes its segments, then waits for the test's word before it makes the
# playlist the way the real one does (a temporary name, renamed), and then for another word
# before it ends: the answer must come from the playlist, not from the end of the stream.
STAGED_FFMPEG = """#!/bin/sh
for last; do :; done
dir=$(dirname "$last")
cat > /dev/null &
: > "$dir/seg0.ts"
: > "$dir/seg1.ts"
: > "$dir/other.m3u8"
while [ ! -e "$dir/go" ]; do sleep 0.05; done
echo '#EXTM3U' > "$last.tmp"
mv "$last.tmp" "$last"
while [ ! -e "$dir/end" ]; do sleep 0.05; done
wait
"""


class PlaylistWaitTest(StreamGateway):
    FFMPEG_SCRIPT = STAGED_FFMPEG

    @classmethod
    def prepare_remote(cls):
        os.makedirs(os.path.join(cls.remote, "media"))
        gateway.write_file(os.path.join(cls.remote, "media", "clip.mp4"), "not really media\n")

    def test_only_the_playlist_ends_the_wait(self):
        result = {}
        request = threading.Thread(
            target=lambda: result.update(answer=self.start_stream(stream_spec("/media/clip.mp4"))))
        request.start()
        deadline = time.time() + gateway.WAIT_SECONDS
        while True:
            dirs = os.listdir(self.file_dir)
            if dirs and os.path.exists(os.path.join(self.file_dir, dirs[0], "other.m3u8")):
                break
            self.assertLess(time.time(), deadline)
            time.sleep(0.02)
        request.join(1.0)
        self.assertTrue(request.is_alive(), "answered before the playlist existed")
        gateway.write_file(os.path.join(self.file_dir, dirs[0], "go"), "")
        request.join(gateway.WAIT_SECONDS)
        status, answer = result["answer"]
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["transfer_spec_id"], dirs[0])
        # Answered while the transcoder still runs.
        self.assertTrue(gateway.children(self.served.proc.pid))
        self.assertIn(f"m3u8 file created {self.file_dir}/{dirs[0]}/{dirs[0]}.m3u8", self.log())
        gateway.write_file(os.path.join(self.file_dir, dirs[0], "end"), "")
        self.wait_no_children()


# A transcoder that never makes the playlist and never ends on its own.
STUCK_FFMPEG = """#!/bin/sh
exec sleep 1000
"""


class PlaylistWaitBoundTest(StreamGateway):
    FFMPEG_SCRIPT = STUCK_FFMPEG
    OVERRIDES = {"streamconfig.playlist_wait_timeout": "2"}

    @classmethod
    def prepare_remote(cls):
        os.makedirs(os.path.join(cls.remote, "media"))
        gateway.write_file(os.path.join(cls.remote, "media", "clip.mp4"), "x" * 100_000)

    def test_the_bound_stops_the_stream_and_answers_500(self):
        status, answer = self.start_stream(stream_spec("/media/clip.mp4"))
        self.assertEqual(status, 500, answer)
        self.assertEqual(answer["message"], "TRANSFER_ERR")
        self.assertIn("Operation : Stream playlist was not created in time",
                      answer["description"])
        # Both children were ended and reaped before the answer.
        self.assertEqual(gateway.children(self.served.proc.pid), [])
        self.assertIn("Killing the FFMPEG Process ID", self.log())


# A transcoder that dies at once, before reading anything.
DEAD_FFMPEG = """#!/bin/sh
echo "cannot transcode" >&2
exit 1
"""


class TranscoderDiesTest(StreamGateway):
    FFMPEG_SCRIPT = DEAD_FFMPEG

    @classmethod
    def prepare_remote(cls):
        os.makedirs(os.path.join(cls.remote, "media"))
        gateway.write_file(os.path.join(cls.remote, "media", "big.bin"), "y" * 3_000_000)

    def test_the_task_ends_and_reaps_both_children(self):
        status, answer = self.start_stream(stream_spec("/media/big.bin"))
        self.assertEqual(status, 200, answer)
        self.wait_no_children()
        self.wait_for_log(re.escape(ERROR_IN_STREAMING))
        log = self.log()
        self.assertIn("Message received from Ffmpeg cannot transcode", log)
        self.assertRegex(log, r"Caught Error in waiting for the ffmpegCmd to complete and read the "
                              r"exit code  - 1 and error message -  exit status 1\.")


class StreamingDisabledTest(unittest.TestCase):
    def test_answers_at_once_and_starts_nothing(self):
        tmp = tempfile.mkdtemp(prefix="tolvane-nostream-")
        self.addCleanup(shutil.rmtree, tmp, True)
        served = serving.start_serving(os.path.join(tmp, "gw"), with_spec=False)
        self.addCleanup(served.kill)
        status, _, body = served.request("POST", START, {"Content-Type": "application/json"},
                                         json.dumps(stream_spec("/media/clip.mp4")).encode())
        self.assertEqual(status, 500)
        self.assertEqual(json.loads(body), {
            "code": "ERR",
            "description": "An error occured in service request. Operation : Streaming is "
                           "disabled on this gateway, Error Type : STREAM_DISABLED",
            "message": "STREAM_DISABLED"})
        self.assertEqual(gateway.children(served.proc.pid), [])
        self.assertFalse(os.path.exists(served.stream_dir))


if __name__ == "__main__":
    unittest.main()
