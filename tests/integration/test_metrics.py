"""Prometheus metrics on their own listener: exact counts after a known mix of requests and
transfers, the gauges while transfers and connections are open, the output checked against the
format by promtool, and no listener when the address is unset."""

import base64
import http.client
import io
import json
import os
import random
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import unittest
import zipfile

import gateway
import serving
import wsclient

SUBMIT = serving.BASE + "/v1/download"
DOWNLOAD = serving.BASE + "/v1/download/"
V1 = serving.BASE + "/v1/upload/"
V2 = serving.BASE + "/v2/upload/"

KESTIL_CONF = """root={remote}
simulate.refuse.example=refuse-login
simulate.die.example=die-mid-file
rate_limit.crawl.example=100000
"""

_SAMPLE = re.compile(r"^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[^}]*\})? (\S+)$")


def parse(text):
    """{(name, frozenset of label pairs): value} of every sample line."""
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        match = _SAMPLE.match(line)
        if not match:
            raise AssertionError(f"not a sample line: {line!r}")
        labels = frozenset(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', match.group(2) or ""))
        samples[(match.group(1), labels)] = float(match.group(3))
    return samples


def listening_ports(pid):
    """The TCP ports the process listens on, from its socket descriptors and /proc/net."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:  # LISTEN
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def upload_spec(source, size, destination):
    """The transfer spec message that opens an upload of one file."""
    return json.dumps({"transfer_spec": {
        "direction": "send", "remote_host": "node1.example", "remote_user": "u",
        "authentication": "token", "token": "tok", "destination_root": destination,
        "create_dir": True, "paths": [{"source": source, "file_size": size}]}})


def key(name, **labels):
    return (name, frozenset(labels.items()))


class MetricsGateway(unittest.TestCase):
    """A gateway with metrics on a port of their own, and a remote folder for its transfers."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tolvane-metrics-")
        os.chmod(cls.tmp, 0o755)
        cls.remote = os.path.join(cls.tmp, "remote")
        rnd = random.Random(5)
        cls.files = {
            "pub/a.bin": bytes(rnd.getrandbits(8) for _ in range(70_000)),
            "pub/b.txt": b"b" * 1234,
            "pub/c.txt": b"hello\n",
            "pub/big.bin": os.urandom(4 << 20),
        }
        for name, data in cls.files.items():
            path = os.path.join(cls.remote, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        cls.metrics_port = gateway.free_port()
        overrides = {
            "transferconfig.management_server_port": str(gateway.free_port()),
            "trenkconfig.run_as_user": "root",
            "trenkconfig.run_as_group": "root",
            "serverconfig.metrics_address": f"127.0.0.1:{cls.metrics_port}",
        }
        overrides.update(cls.extra(os.path.join(cls.tmp, "tls")))
        cls.served = serving.start_serving(
            os.path.join(cls.tmp, "gw"), overrides=overrides, with_spec=False,
            kestil_conf=KESTIL_CONF.format(remote=cls.remote))

    @classmethod
    def extra(cls, directory):
        return {}

    @classmethod
    def tearDownClass(cls):
        cls.served.kill()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def scrape(self, path="/metrics", method="GET"):
        conn = http.client.HTTPConnection("127.0.0.1", self.metrics_port,
                                          timeout=gateway.WAIT_SECONDS)
        try:
            conn.request(method, path)
            resp = conn.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read().decode()
        finally:
            conn.close()

    def samples(self):
        status, headers, body = self.scrape()
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8")
        return parse(body)

    def wait_for(self, wanted):
        """Scrapes until every (key, value) of wanted holds; fails with the last differences."""
        deadline = time.monotonic() + gateway.WAIT_SECONDS
        while True:
            samples = self.samples()
            wrong = {k: (samples.get(k), v) for k, v in wanted.items() if samples.get(k) != v}
            if not wrong:
                return samples
            if time.monotonic() > deadline:
                self.fail(f"metrics differ (seen, wanted): {wrong}")
            time.sleep(0.05)

    def submit(self, paths, host="node1.example", **fields):
        spec = {"direction": "recv", "remote_host": host, "remote_user": "u",
                "authentication": "token", "token": "tok",
                "paths": [{"source": p} for p in paths]}
        spec.update(fields)
        status, _, body = self.served.request("POST", SUBMIT, {"Content-Type": "application/json"},
                                              json.dumps({"transfer_spec": spec}).encode())
        self.assertEqual(status, 200, body)
        return json.loads(body)["transfer_spec_id"]



class MixTest(MetricsGateway):
    """Its gateway serves this test alone, so every count is known."""

    def test_counts_are_exact_after_a_known_mix(self):
        # Two downloads that complete: one file raw, two as a zip.
        status, _, body = self.served.request("GET", DOWNLOAD + self.submit(["/pub/a.bin"]))
        self.assertEqual((status, body), (200, self.files["pub/a.bin"]))
        status, _, body = self.served.request(
            "GET", DOWNLOAD + self.submit(["/pub/b.txt", "/pub/c.txt"], zip_required=True))
        self.assertEqual(status, 200)
        archive = zipfile.ZipFile(io.BytesIO(body))
        self.assertIsNone(archive.testzip())
        self.assertEqual(len(archive.namelist()), 2)
        sent = sum(len(self.files[n]) for n in ("pub/a.bin", "pub/b.txt", "pub/c.txt"))
        self.wait_for({key("kestil_tolvane_bytes_sent_total"): sent})

        # One that fails: the transfer client refuses the login.
        status, _, _ = self.served.request(
            "GET", DOWNLOAD + self.submit(["/pub/a.bin"], host="refuse.example"))
        self.assertEqual(status, 500)

        # One cut by its client after the first bytes of a slow file.
        cut_id = self.submit(["/pub/big.bin"], host="crawl.example")
        with socket.create_connection((self.served.address, self.served.port),
                                      timeout=gateway.WAIT_SECONDS) as s:
            s.sendall(f"GET {DOWNLOAD}{cut_id} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            got = b""
            while b"\r\n\r\n" not in got or len(got) < 1000:
                chunk = s.recv(65536)
                self.assertTrue(chunk, "the download ended early")
                got += chunk

        # One upload over the header protocol.
        data = os.urandom(150_000)
        ws = wsclient.WebSocket(self.served.host, self.served.port, V2)
        ws.send_text(upload_spec("up.bin", len(data), "/in"))
        ws.send_text(json.dumps({"file_header": {"name": "up.bin", "size": len(data)}}))
        ws.send_binary(data)
        while True:
            r = json.loads(ws.receive_text())
            if r["message_code"] == "ERR" or r["message_type"] == "TRANSFER_COMPLETE":
                break
        self.assertEqual(r["message_type"], "TRANSFER_COMPLETE")
        ws.send_text("{}")
        with self.assertRaises(wsclient.Closed):
            ws.receive()
        ws.close()

        # One upload over the slice protocol, in two slices.
        sliced = os.urandom(90_000)
        ws = wsclient.WebSocket(self.served.host, self.served.port, V1)
        ws.send_text(upload_spec("s.bin", len(sliced), "/in1"))
        self.assertEqual(ws.receive_text(), "end upload")
        for i, chunk in enumerate((sliced[:50_000], sliced[50_000:])):
            ws.send_text(json.dumps({"slice_upload": {
                "name": "s.bin", "type": "application/octet-stream", "size": len(sliced),
                "data": base64.b64encode(chunk).decode(), "slice": i, "total_slices": 2}}))
            self.assertEqual(ws.receive_text(), "end upload")
        with self.assertRaises((wsclient.Closed, ConnectionError)):
            ws.receive()
        ws.close()

        # One download whose transfer client dies in the middle of its file.
        conn = self.served.connection()
        conn.request("GET", DOWNLOAD + self.submit(["/pub/a.bin"], host="die.example"))
        resp = conn.getresponse()
        self.assertEqual(resp.status, 200)
        with self.assertRaises(http.client.IncompleteRead):
            resp.read()
        conn.close()

        # One 404 of a known operation (a spent id), one of an unknown path.
        status, _, _ = self.served.request("GET", DOWNLOAD + cut_id)
        self.assertEqual(status, 404)
        status, _, _ = self.served.request("GET", serving.BASE + "/v9/nothing")
        self.assertEqual(status, 404)

        zero = {kind: 0 for kind in ("download", "zip", "upload_v1", "upload_v2", "stream")}

        def by_kind(name, **values):
            counts = dict(zero, **values)
            return {key(name, kind=k): v for k, v in counts.items()}

        wanted = {
            key("kestil_tolvane_http_requests_total", operation="postTransferSpecForDownload",
                code="200"): 5,
            key("kestil_tolvane_http_requests_total",
                operation="getFileDownloadUsingTransferSpecID", code="200"): 4,
            key("kestil_tolvane_http_requests_total",
                operation="getFileDownloadUsingTransferSpecID", code="500"): 1,
            key("kestil_tolvane_http_requests_total",
                operation="getFileDownloadUsingTransferSpecID", code="404"): 1,
            key("kestil_tolvane_http_requests_total", operation="wsFileUpload", code="101"): 1,
            key("kestil_tolvane_http_requests_total", operation="postFileWithTransferFileSpec",
                code="101"): 1,
            key("kestil_tolvane_http_requests_total", operation="none", code="404"): 1,
            key("kestil_tolvane_bytes_received_total"): len(data) + len(sliced),
            key("kestil_tolvane_child_processes"): 0,
            key("kestil_tolvane_connections_open", protocol="websocket"): 0,
            key("kestil_tolvane_download_first_byte_seconds_count"): 4,
        }
        wanted.update(by_kind("kestil_tolvane_transfers_started_total", download=4, zip=1,
                              upload_v1=1, upload_v2=1))
        wanted.update(by_kind("kestil_tolvane_transfers_completed_total", download=1, zip=1,
                              upload_v1=1, upload_v2=1))
        wanted.update(by_kind("kestil_tolvane_transfers_failed_total", download=2))
        wanted.update(by_kind("kestil_tolvane_transfers_cancelled_total", download=1))
        wanted.update(by_kind("kestil_tolvane_transfers_running"))
        samples = self.wait_for(wanted)
        requests = {k: v for k, v in samples.items()
                    if k[0] == "kestil_tolvane_http_requests_total"}
        self.assertEqual(requests, {k: v for k, v in wanted.items()
                                    if k[0] == "kestil_tolvane_http_requests_total"})
        # The cut download and the broken one passed some of their files, never all.
        self.assertGreater(samples[key("kestil_tolvane_bytes_sent_total")], sent)
        self.assertLess(samples[key("kestil_tolvane_bytes_sent_total")],
                        sent + len(self.files["pub/big.bin"]) + len(self.files["pub/a.bin"]))



class MetricsTest(MetricsGateway):
    def test_gauges_follow_open_connections_and_running_transfers(self):
        conn = self.served.connection()
        conn.request("GET", serving.INFO)
        conn.getresponse().read()  # the connection stays open, idle
        self.wait_for({key("kestil_tolvane_connections_open", protocol="http1"): 1})
        ws = wsclient.WebSocket(self.served.host, self.served.port, V2)
        ws.send_text(upload_spec("g.bin", 10, "/gauge"))
        self.assertEqual(json.loads(ws.receive_text())["message_type"], "TRANSFER_SPEC_SUCCESS")
        samples = self.wait_for({
            key("kestil_tolvane_connections_open", protocol="http1"): 1,
            key("kestil_tolvane_connections_open", protocol="websocket"): 1,
            key("kestil_tolvane_transfers_running", kind="upload_v2"): 1,
            key("kestil_tolvane_child_processes"): 1,
        })
        self.assertEqual(samples[key("kestil_tolvane_connections_open", protocol="http2")], 0)
        ws.abort()
        conn.close()
        self.wait_for({
            key("kestil_tolvane_connections_open", protocol="http1"): 0,
            key("kestil_tolvane_connections_open", protocol="websocket"): 0,
            key("kestil_tolvane_transfers_running", kind="upload_v2"): 0,
            key("kestil_tolvane_transfers_cancelled_total", kind="upload_v2"): 1,
            key("kestil_tolvane_transfers_failed_total", kind="upload_v2"): 0,
            key("kestil_tolvane_child_processes"): 0,
        })

    def test_output_passes_promtool_and_process_metrics_are_there(self):
        status, _, body = self.scrape()
        self.assertEqual(status, 200)
        samples = parse(body)
        for name in ("process_resident_memory_bytes", "process_open_fds",
                     "process_cpu_seconds_total", "process_start_time_seconds"):
            self.assertGreater(samples[key(name)], 0, name)
        promtool = shutil.which("promtool")
        self.assertIsNotNone(promtool, "promtool is missing: scripts/setup-deps installs it")
        check = subprocess.run([promtool, "check", "metrics"], input=body, capture_output=True,
                               text=True, timeout=gateway.WAIT_SECONDS)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_only_metrics_on_the_metrics_listener(self):
        cases = [
            ("GET", "/metrics", 200),
            ("HEAD", "/metrics", 200),
            ("POST", "/metrics", 405),
            ("GET", "/", 404),
            ("GET", serving.INFO, 404),
        ]
        for method, path, code in cases:
            with self.subTest(method=method, path=path):
                status, headers, _ = self.scrape(path, method)
                self.assertEqual(status, code)
                if code == 405:
                    self.assertEqual(headers["Allow"], "GET, HEAD")
        # ... and none on the API's port.
        status, _, _ = self.served.request("GET", "/metrics")
        self.assertEqual(status, 404)
        self.assertTrue(gateway.wait_for_log(
            self.served.proc, rf'msg="Serving metrics at http://127\.0\.0\.1:{self.metrics_port}"'))


class Http2Test(MetricsGateway):
    """Over TLS: HTTP/2 and HTTP/1.1 connections counted apart, HTTP/2 answers counted."""

    @classmethod
    def extra(cls, directory):
        os.makedirs(directory)
        return serving.tls_overrides(directory)

    def open_tls(self, protocol):
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.set_alpn_protocols([protocol])
        raw = socket.create_connection((self.served.address, self.served.port),
                                       timeout=gateway.WAIT_SECONDS)
        tls = context.wrap_socket(raw, server_hostname="localhost")
        self.assertEqual(tls.selected_alpn_protocol(), protocol)
        return tls

    def test_connections_by_protocol_and_http2_answers(self):
        h2 = self.open_tls("h2")
        # The client preface and an empty SETTINGS frame.
        h2.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes([0, 0, 0, 4, 0, 0, 0, 0, 0]))
        h1 = self.open_tls("http/1.1")
        self.wait_for({
            key("kestil_tolvane_connections_open", protocol="http2"): 1,
            key("kestil_tolvane_connections_open", protocol="http1"): 1,
        })
        h2.close()
        h1.close()
        self.wait_for({
            key("kestil_tolvane_connections_open", protocol="http2"): 0,
            key("kestil_tolvane_connections_open", protocol="http1"): 0,
        })
        for path, operation, code in ((serving.INFO, "getGatewayConfig", "200"),
                                      ("/nothing", "none", "404")):
            for _ in range(2):
                result = subprocess.run(
                    ["curl", "-sk", "--http2", "-o", "/dev/null", "-w", "%{http_version}",
                     f"https://{self.served.address}:{self.served.port}{path}"],
                    capture_output=True, text=True, timeout=gateway.WAIT_SECONDS)
                self.assertEqual(result.stdout, "2")
            self.wait_for({key("kestil_tolvane_http_requests_total", operation=operation,
                               code=code): 2})


class NoMetricsTest(unittest.TestCase):
    def test_no_listener_and_no_route_when_unset(self):
        tmp = tempfile.mkdtemp(prefix="tolvane-nometrics-")
        served = serving.start_serving(os.path.join(tmp, "gw"), with_spec=False)
        try:
            status, _, _ = served.request("GET", "/metrics")
            self.assertEqual(status, 404)
            log = gateway.stderr_so_far(served.proc)
            self.assertNotIn("Serving metrics", log)
            # The API listener and the management port, nothing else.
            self.assertEqual(len(listening_ports(served.proc.pid)), 2)
        finally:
            served.kill()
            shutil.rmtree(tmp, ignore_errors=True)


class BadAddressTest(unittest.TestCase):
    def test_start_up_refuses_an_address_that_is_no_ip_and_port(self):
        for value in ("localhost:9464", "127.0.0.1", "127.0.0.1:70000", "::1:9464"):
            with self.subTest(value=value):
                tmp = tempfile.mkdtemp(prefix="tolvane-badmetrics-")
                try:
                    inst = gateway.make_install(
                        tmp, overrides={"serverconfig.metrics_address": value})
                    result = gateway.run(inst, ["start"])
                    self.assertEqual(result.returncode, 1)
                    self.assertIn("Invalid ServerConfig.MetricsAddress in gateway configuration.",
                                  result.stderr)
                    self.assertIn(value.replace('"', '\\"'), result.stderr)
                finally:
                    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
