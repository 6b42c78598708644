"""Limits the gateway holds under load: thousands of idle connections, and many downloads at once
with few descriptors to spare; nothing hangs or stays behind, and it serves again afterwards."""

import concurrent.futures
import http.client
import os
import resource
import shutil
import socket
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


if __name__ == "__main__":
    unittest.main()
