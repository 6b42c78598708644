"""Hundreds of downloads, completed, cut short by their clients and failed by their transfer
clients, leave the gateway as they found it: descriptors, child processes, threads and the
transfer registries are back at their starting values."""

import concurrent.futures
import http.client
import json
import os
import re
import shutil
import socket
import tempfile
import time
import unittest

import gateway
import serving
from test_download import KESTIL_CONF, SUBMIT, DOWNLOAD, free_port, make_remote

REGISTRIES = re.compile(r"Transfer registries hold (\d+) controllers and (\d+) management handlers")
ROUNDS = 300


class DownloadLeakTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tolvane-leak-")
        os.chmod(self.tmp, 0o755)
        remote = os.path.join(self.tmp, "remote")
        make_remote(remote)
        overrides = {
            "transferconfig.management_server_port": str(free_port()),
            "trenkconfig.run_as_user": "root",
            "trenkconfig.run_as_group": "root",
        }
        self.served = serving.start_serving(
            os.path.join(self.tmp, "gw"), overrides=overrides, with_spec=False,
            kestil_conf=KESTIL_CONF.format(remote=remote), env={"TOLVANE_LOG_LEVEL": "debug"})
        self.pid = self.served.proc.pid

    def tearDown(self):
        self.served.kill()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def submit(self, host, source, zip_required=False):
        spec = {"direction": "recv", "authentication": "token", "token": "t",
                "remote_host": host, "paths": [{"source": source}], "zip_required": zip_required}
        status, _, body = self.served.request(
            "POST", SUBMIT, {"Content-Type": "application/json"},
            json.dumps({"transfer_spec": spec}).encode())
        self.assertEqual(status, 200, body)
        return json.loads(body)["transfer_spec_id"]

    def complete(self, i):
        status, _, body = self.served.request("GET", DOWNLOAD + self.submit(
            "node.example", "/pub/a.txt", zip_required=i % 2 == 0))
        return "complete", status, len(body)

    def cut(self, i):
        transfer_id = self.submit("node.example", "/pub/big.bin")
        with socket.create_connection((self.served.address, self.served.port)) as s:
            s.sendall(f"GET {DOWNLOAD}{transfer_id} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            got = s.recv(65536)
        return "cut", int(got.split(b" ")[1]) if got else 0, len(got)

    def failed(self, i):
        host = ("refuse.example", "die.example", "garbage.example")[i % 3]
        try:
            status, _, _ = self.served.request("GET", DOWNLOAD + self.submit(host, "/pub/big.bin"))
        except http.client.IncompleteRead:
            status = 200  # died after the headers: the body ends short
        return "failed", status, 0

    def registries(self):
        found = REGISTRIES.findall(gateway.stderr_so_far(self.served.proc))
        return tuple(map(int, found[-1])) if found else None

    def held(self):
        """(open descriptors, child processes, threads) of the gateway."""
        return (gateway.open_descriptors(self.pid), len(gateway.children(self.pid)),
                gateway.threads(self.pid))

    def settle(self, baseline, timeout=gateway.WAIT_SECONDS):
        """Waits until the counts return to the baseline; returns the last counts seen."""
        deadline = time.monotonic() + timeout
        while True:
            now = self.held()
            if now == baseline or time.monotonic() > deadline:
                return now
            time.sleep(0.1)

    def test_hundreds_of_downloads_leave_nothing_behind(self):
        for i in range(3):  # warm up the thread pool and the allocator
            self.complete(i)
        time.sleep(0.5)
        baseline = self.held()
        self.assertEqual(baseline[1], 0)

        kinds = [self.complete, self.cut, self.failed]
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            results = list(pool.map(lambda i: kinds[i % 3](i // 3), range(ROUNDS)))
        outcomes = {}
        for kind, status, _ in results:
            outcomes.setdefault(kind, set()).add(status)
        self.assertEqual(outcomes["complete"], {200})
        self.assertEqual(outcomes["cut"], {200})
        self.assertTrue(outcomes["failed"] <= {200, 500}, outcomes["failed"])
        self.assertIn(500, outcomes["failed"])

        self.assertEqual(self.settle(baseline), baseline,
                         "(descriptors, children, threads) differ from the start")
        deadline = time.monotonic() + gateway.WAIT_SECONDS
        while self.registries() != (0, 0) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.registries(), (0, 0))
        self.assertTrue(self.served.alive())


if __name__ == "__main__":
    unittest.main()
