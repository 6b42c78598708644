"""A single-file download over each protocol the gateway speaks: plain HTTP/1.1 (where the body
moves from the transfer client's pipe to the socket inside the kernel), and TLS over HTTP/1.1 and
HTTP/2 (where the gateway seals the records itself). Each is read at full speed, read slowly
enough that the socket fills and the gateway has to wait, and cut short by its client."""

import hashlib
import io
import json
import os
import shutil
import subprocess
import tempfile
import time
import zipfile

import gateway
import serving
import test_download as downloads

BIG = 16 << 20  # more than the loopback's socket buffers hold, so a slow reader fills them


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


class ProtocolCases:
    """The cases, for a gateway class that sets SCHEME and PROTOCOLS (curl option, version)."""

    @classmethod
    def add_big_file(cls):
        data = os.urandom(BIG)
        with open(os.path.join(cls.remote, "pub", "large.bin"), "wb") as f:
            f.write(data)
        cls.big_sha256 = hashlib.sha256(data).hexdigest()

    def submit(self, *sources, zip_required=False):
        spec = {"direction": "recv", "remote_host": "node1.example", "remote_user": "u",
                "authentication": "token", "token": "tok", "zip_required": zip_required,
                "paths": [{"source": s} for s in sources or ["/pub/large.bin"]]}
        status, _, body = self.served.request(
            "POST", downloads.SUBMIT, {"Content-Type": "application/json"},
            json.dumps({"transfer_spec": spec}).encode())
        self.assertEqual(status, 200, body)
        return json.loads(body)["transfer_spec_id"]

    def curl(self, option, *args, transfer_id=None, timeout=gateway.WAIT_SECONDS):
        url = self.served.url(downloads.DOWNLOAD + (transfer_id or self.submit()))
        return serving.curl("--insecure", option, "--write-out", "%{http_code} %{http_version}",
                            *args, url, timeout=timeout)

    def wait_for_no_children(self, timeout=gateway.WAIT_SECONDS):
        deadline = time.monotonic() + timeout
        while gateway.children(self.served.proc.pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        return gateway.children(self.served.proc.pid)

    def test_download_arrives_intact_at_full_speed_and_read_slowly(self):
        out = tempfile.mkdtemp(prefix="tolvane-it-dl-")
        self.addCleanup(shutil.rmtree, out, ignore_errors=True)
        target = os.path.join(out, "large.bin")
        for option, version in self.PROTOCOLS:
            for pace in ([], ["--limit-rate", "8M"]):
                with self.subTest(protocol=version, pace=pace):
                    r = self.curl(option, "--output", target, *pace)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(r.stdout.decode(), f"200 {version}")
                    self.assertEqual(os.path.getsize(target), BIG)
                    self.assertEqual(sha256_of(target), self.big_sha256)
                    os.remove(target)

    def test_zip_streams_whole(self):
        sources = ["/pub/a.txt", "/pub/d/b.bin", "/pub/large.bin"]
        for option, version in self.PROTOCOLS:
            with self.subTest(protocol=version):
                r = self.curl(option, "--output", "-",
                              transfer_id=self.submit(*sources, zip_required=True))
                self.assertEqual(r.returncode, 0, r.stderr)
                body, status = r.stdout[:-len(f"200 {version}")], r.stdout[-len(f"200 {version}"):]
                self.assertEqual(status.decode(), f"200 {version}")
                with zipfile.ZipFile(io.BytesIO(body)) as z:
                    self.assertIsNone(z.testzip())
                    self.assertEqual(z.namelist(), ["a.txt", "b.bin", "large.bin"])
                    self.assertEqual(z.read("b.bin"), self.files["pub/d/b.bin"])
                    self.assertEqual(hashlib.sha256(z.read("large.bin")).hexdigest(),
                                     self.big_sha256)

    def test_client_that_leaves_mid_body_stops_its_transfer_client(self):
        for option, version in self.PROTOCOLS:
            with self.subTest(protocol=version):
                # curl gives up after a second, with most of the file still to come.
                r = self.curl(option, "--output", os.devnull, "--limit-rate", "1M",
                              "--max-time", "1")
                self.assertEqual(r.returncode, 28, r.stderr)
                self.assertEqual(self.wait_for_no_children(), [])
        # The gateway still serves.
        status, _, _ = self.served.request("GET", serving.BASE + "/v1/info")
        self.assertEqual(status, 200)


class PlainDownloadTest(ProtocolCases, downloads.GatewayWithRemote):
    PREFIX = "tolvane-dl-plain-"
    PROTOCOLS = (("--http1.1", "1.1"),)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.add_big_file()


class TlsDownloadTest(ProtocolCases, downloads.GatewayWithRemote):
    PREFIX = "tolvane-dl-tls-"
    PROTOCOLS = (("--http1.1", "1.1"), ("--http2", "2"))

    @classmethod
    def setUpClass(cls):
        certs = tempfile.mkdtemp(prefix="tolvane-it-certs-")
        cls.addClassCleanup(shutil.rmtree, certs, ignore_errors=True)
        crt, key = os.path.join(certs, "server.crt"), os.path.join(certs, "server.key")
        subprocess.run(["openssl", "req", "-x509", "-nodes", "-days", "2", "-newkey", "ec",
                        "-pkeyopt", "ec_paramgen_curve:P-256", "-keyout", key, "-out", crt,
                        "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                       check=True, capture_output=True, timeout=gateway.WAIT_SECONDS)
        cls.OVERRIDES = {"serverconfig.scheme": "https", "serverconfig.cert": crt,
                         "serverconfig.key": key}
        super().setUpClass()
        cls.add_big_file()
