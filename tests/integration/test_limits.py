"""Limits the gateway holds under load: thousands of idle connections, many downloads at once with
few descriptors to spare, HTTP/2 clients that stall every stream; nothing hangs or stays behind,
and it serves again afterwards."""

import concurrent.futures
import http.client
import os
import resource
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import time
import unittest

import gateway
import serving
from test_download import KESTIL_CONF, DOWNLOAD, GatewayWithRemote, make_remote


def raise_own_descriptor_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


class IdleConnectionsTest(unittest.TestCase):
    IDLE = 5000

    def setUp(self):
        # The gateway inherits the limit from this process.
        if raise_own_descriptor_limit(2 * self.IDLE + 256) < 2 * self.IDLE + 256:
            self.skipTest("the descriptor limit cannot be raised far enough")
        self.tmp = tempfile.mkdtemp(prefix="tolvane-idle-")
        self.served = serving.start_serving(os.path.join(self.tmp, "gw"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.addCleanup(self.served.kill)

    def test_thousands_of_idle_connections_are_held_and_others_still_served(self):
        idle = []
        self.addCleanup(lambda: [s.close() for s in idle])
        for _ in range(self.IDLE):
            idle.append(socket.create_connection((self.served.address, self.served.port),
                                                 timeout=gateway.WAIT_SECONDS))
        deadline = time.monotonic() + gateway.WAIT_SECONDS
        while (gateway.open_descriptors(self.served.proc.pid) < self.IDLE
               and time.monotonic() < deadline):
            time.sleep(0.1)
        self.assertGreaterEqual(gateway.open_descriptors(self.served.proc.pid), self.IDLE)
        status, _, _ = self.served.request("GET", serving.INFO)
        self.assertEqual(status, 200)
        # One of the idle ones still gets its answer.
        idle[0].sendall(f"GET {serving.INFO} HTTP/1.1\r\nHost: t\r\n\r\n".encode())
        self.assertIn(b"200 OK", idle[0].recv(4096))


class FewDescriptorsTest(GatewayWithRemote):
    """60 downloads at once with the gateway's descriptor limit at 128."""
    PREFIX = "tolvane-fewfd-"

    def set_limit(self, soft):
        subprocess.run(["prlimit", "--pid", str(self.served.proc.pid), f"--nofile={soft}:"],
                       check=True, capture_output=True, timeout=gateway.WAIT_SECONDS)

    def download(self, transfer_id):
        try:
            conn = self.served.connection(timeout=gateway.WAIT_SECONDS)
            conn.request("GET", DOWNLOAD + transfer_id)
            resp = conn.getresponse()
            body = resp.read()
            conn.close()
            return resp.status, body
        except (OSError, http.client.HTTPException) as e:
            return type(e).__name__, b""

    def test_many_downloads_with_few_descriptors_neither_hang_nor_leak(self):
        pid = self.served.proc.pid
        old = subprocess.run(["prlimit", "--pid", str(pid), "--nofile", "--raw", "--noheadings",
                              "--output=SOFT"], check=True, capture_output=True,
                             text=True).stdout.split()[0]
        self.download(self.submit(paths=[{"source": "/pub/d/b.bin"}]))  # warm up
        time.sleep(0.5)
        baseline = (gateway.open_descriptors(pid), len(gateway.children(pid)))
        # Slow transfers (the transfer client held to 100 kB/s): all 60 run at once.
        ids = [self.submit(remote_host="crawl.example", paths=[{"source": "/pub/d/b.bin"}])
               for _ in range(60)]
        self.set_limit(128)
        self.addCleanup(self.set_limit, old)
        with concurrent.futures.ThreadPoolExecutor(max_workers=60) as pool:
            results = list(pool.map(self.download, ids))
        self.set_limit(old)
        data = self.files["pub/d/b.bin"]
        outcomes = {}
        for status, body in results:
            outcomes[status] = outcomes.get(status, 0) + 1
            if status == 200:
                self.assertEqual(body, data)  # whatever went out went out whole
            elif status in (500, 503):
                self.assertIn(b"lack of resources", body)
        self.assertTrue(set(outcomes) <= {200, 500, 503, "ConnectionResetError",
                                          "RemoteDisconnected", "IncompleteRead"}, outcomes)
        self.assertIn(200, outcomes)
        self.assertGreater(len(outcomes), 1, "the limit never bit")
        # Nothing stays behind, and the gateway serves as before.
        deadline = time.monotonic() + gateway.WAIT_SECONDS
        while ((gateway.open_descriptors(pid), len(gateway.children(pid))) != baseline
               and time.monotonic() < deadline):
            time.sleep(0.1)
        self.assertEqual((gateway.open_descriptors(pid), len(gateway.children(pid))), baseline)
        status, body = self.download(self.submit(paths=[{"source": "/pub/d/b.bin"}]))
        self.assertEqual((status, body), (200, data))


def h2_frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(
        ">I", stream) + payload


def hpack_literal(index, value):
    """A field of the static table's name `index` with a literal value, never indexed."""
    return bytes([index, len(value)]) + value  # short values only: one length byte


class StalledHttp2StreamsTest(unittest.TestCase):
    """Connections that open every stream they may and never open a flow-control window."""
    CONNECTIONS = 4
    STREAMS = 250
    FILE_SIZE = 1_000_000
    # What one connection may hold in answers that cannot be sent (4 MiB), for each of the
    # connections, plus room for 1,000 open streams and their TLS sessions. Without the bound a
    # stalled 1 MB answer held ~0.37 MiB, ~90 MiB per connection.
    GROWTH_BOUND_KIB = CONNECTIONS * 4 * 1024 + 32 * 1024

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tolvane-h2stall-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        overrides = serving.streaming_overrides(self.tmp)
        overrides.update(serving.tls_overrides(self.tmp))
        self.served = serving.start_serving(os.path.join(self.tmp, "gw"), overrides=overrides)
        self.addCleanup(self.served.kill)
        self.data = os.urandom(self.FILE_SIZE)
        with open(os.path.join(self.served.stream_dir, "big.bin"), "wb") as f:
            f.write(self.data)
        self.path = b"/kestil/tolvane/v1/stream/big.bin"

    def fetch(self):
        result = serving.curl("--insecure", "--http2", "--fail",
                              self.served.url(self.path.decode()))
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def stall(self):
        """Opens a TLS HTTP/2 connection whose streams all ask for the file with a window of 0."""
        ctx = serving.insecure_tls()
        ctx.set_alpn_protocols(["h2"])
        sock = ctx.wrap_socket(socket.create_connection((self.served.address, self.served.port),
                                                        timeout=gateway.WAIT_SECONDS))
        self.assertEqual(sock.selected_alpn_protocol(), "h2")
        initial_window_zero = struct.pack(">HI", 0x4, 0)
        out = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(0x4, 0, 0, initial_window_zero)
        # :method GET, :scheme https (static entries 2 and 7), :path and :authority literal.
        block = b"\x82\x87" + hpack_literal(4, self.path) + hpack_literal(1, b"stall")
        for i in range(self.STREAMS):
            out += h2_frame(0x1, 0x4 | 0x1, 2 * i + 1, block)  # END_HEADERS, END_STREAM
        sock.sendall(out)
        return sock

    def test_stalled_connections_hold_a_bounded_amount_while_others_download(self):
        pid = self.served.proc.pid
        self.assertEqual(self.fetch(), self.data)  # warm up
        before = gateway.rss_kib(pid)
        stalled = [self.stall() for _ in range(self.CONNECTIONS)]
        self.addCleanup(lambda: [s.close() for s in stalled])
        # Until the stalled answers have read ahead all they may: the size stops growing.
        peak, last = before, -1
        deadline = time.monotonic() + gateway.WAIT_SECONDS
        while peak != last and time.monotonic() < deadline:
            last = peak
            time.sleep(1.0)
            peak = max(peak, gateway.rss_kib(pid))
        # Another client is served whole meanwhile.
        self.assertEqual(self.fetch(), self.data)
        peak = max(peak, gateway.rss_kib(pid))
        if not gateway.sanitized():  # the sanitizers' shadow memory and quarantine
            self.assertLess(peak - before, self.GROWTH_BOUND_KIB)
        for s in stalled:
            s.close()
        self.assertEqual(self.fetch(), self.data)


if __name__ == "__main__":
    unittest.main()
