"""A thousand transfers, downloads and uploads over both WebSocket protocols, completed, cut short
by their clients and failed by their transfer clients, leave the gateway as they found it:
descriptors, child processes, threads and the transfer registries are back at their starting
values."""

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
import wsclient
from test_download import KESTIL_CONF, SUBMIT, DOWNLOAD, make_remote
from test_upload import V1, V2, spec

REGISTRIES = re.compile(r"Transfer registries hold (\d+) controllers and (\d+) management handlers")
ROUNDS = 1008  # a multiple of the number of kinds


class TransferLeakTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tolvane-leak-")
        os.chmod(self.tmp, 0o755)
        remote = os.path.join(self.tmp, "remote")
        make_remote(remote)
        overrides = {
            "transferconfig.management_server_port": str(gateway.free_port()),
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

    def websocket(self, path):
        return wsclient.WebSocket(self.served.address, self.served.port, path)

    def upload_v2(self, host, data, cut=False):
        ws = self.websocket(V2)
        try:
            ws.send_text(json.dumps(spec([{"source": "f.bin", "file_size": len(data)}],
                                         host=host, destination="/up")))
            ws.send_text(json.dumps({"file_header": {"name": "f.bin", "size": len(data)}}))
            if cut:
                ws.send_binary(data[:len(data) // 2])
                return "cut"
            ws.send_binary(data)
            while True:
                r = json.loads(ws.receive_text())
                if r["message_code"] == "ERR" or r["message_type"] == "TRANSFER_COMPLETE":
                    return r["message_type"]
        finally:
            ws.abort() if cut else ws.close()

    def v2_complete(self, i):
        return "v2", self.upload_v2("node.example", os.urandom(20_000)), 0

    def v2_cut(self, i):
        return "v2-cut", self.upload_v2("node.example", os.urandom(200_000), cut=True), 0

    def v2_failed(self, i):
        return "v2-failed", self.upload_v2("refuse.example", b"x"), 0

    def v1(self, i):
        ws = self.websocket(V1)
        try:
            ws.send_text(json.dumps(spec([{"source": "s.txt", "file_size": 3}],
                                         destination="/up1")))
            ws.receive_text()
            data = "@@@" if i % 2 else "YWJj"  # every other one fails its base64
            ws.send_text(json.dumps({"slice_upload": {"name": "s.txt", "size": 3, "data": data,
                                                      "slice": 0, "total_slices": 1}}))
            return "v1", ws.receive_text()[:10], 0
        finally:
            ws.close()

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

    def test_a_thousand_transfers_leave_nothing_behind(self):
        for i in range(3):  # warm up the thread pool and the allocator
            self.complete(i)
        time.sleep(0.5)
        baseline = self.held()
        self.assertEqual(baseline[1], 0)

        kinds = [self.complete, self.cut, self.failed, self.v2_complete, self.v2_cut,
                 self.v2_failed, self.v1]
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            results = list(pool.map(lambda i: kinds[i % len(kinds)](i // len(kinds)),
                                    range(ROUNDS)))
        outcomes = {}
        for kind, status, _ in results:
            outcomes.setdefault(kind, set()).add(status)
        self.assertEqual(outcomes["complete"], {200})
        self.assertEqual(outcomes["cut"], {200})
        self.assertTrue(outcomes["failed"] <= {200, 500}, outcomes["failed"])
        self.assertIn(500, outcomes["failed"])
        self.assertEqual(outcomes["v2"], {"TRANSFER_COMPLETE"})
        self.assertEqual(outcomes["v2-cut"], {"cut"})
        self.assertEqual(outcomes["v2-failed"], {"TRANSFER_ERR"})
        self.assertEqual(outcomes["v1"], {"end upload", '{"http_sta'})

        self.assertEqual(self.settle(baseline), baseline,
                         "(descriptors, children, threads) differ from the start")
        deadline = time.monotonic() + gateway.WAIT_SECONDS
        while self.registries() != (0, 0) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.registries(), (0, 0))
        self.assertTrue(self.served.alive())


if __name__ == "__main__":
    unittest.main()
