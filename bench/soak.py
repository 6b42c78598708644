"""The soak run of bench/soak.sh: two gateways (plain HTTP and TLS with HTTP/2), each fed a steady
mix of transfers for a number of minutes, then checked for what they still hold."""

import argparse
import concurrent.futures
import http.client
import json
import os
import random
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))

import gateway  # noqa: E402
import serving  # noqa: E402
import wsclient  # noqa: E402
from test_download import KESTIL_CONF, SUBMIT, DOWNLOAD, make_remote  # noqa: E402
from test_upload import V1, V2, spec  # noqa: E402

REGISTRIES = re.compile(r"Transfer registries hold (\d+) controllers and (\d+) management handlers")

# Error lines the mix causes on purpose: refused, dying and garbling transfer clients, clients
# that leave mid-transfer, slices that are no base64. Anything else is reported.
EXPECTED_ERRORS = [re.compile(p) for p in (
    r"Caught Error in waiting for the trenk command",
    r"Error in reading from TRENK",
    r"Error in writing to trenk process",
    r"An error occured in handling feedback",
    r"Internal Error in reading data from zorv management port",
    r"failed to kill process",
    r"Error in reading message from connection",
    r"Error in writing response back to client",
    r"base64",
    r"String to Bytes",
    r"An error occured in service request",
    r"Error occured in service implementation",
    r"Error in creating zip",
    r"Error in parsing the trenk output",
    r"stdio-tar",
    r"TRANSFER_ERR|TRANSFER_SPEC_ERR|INTERNAL_ERROR",
)]


class Gateway:
    def __init__(self, root, tls):
        self.tls = tls
        os.makedirs(root)
        os.chmod(root, 0o755)
        remote = os.path.join(root, "remote")
        make_remote(remote)
        overrides = {
            "transferconfig.management_server_port": str(gateway.free_port()),
            "trenkconfig.run_as_user": "root",
            "trenkconfig.run_as_group": "root",
        }
        if tls:
            overrides.update(serving.tls_overrides(root))
        self.served = serving.start_serving(
            os.path.join(root, "gw"), overrides=overrides, with_spec=False,
            kestil_conf=KESTIL_CONF.format(remote=remote), env={"TOLVANE_LOG_LEVEL": "debug"})
        self.pid = self.served.proc.pid
        self.base = f"{'https' if tls else 'http'}://{self.served.host}:{self.served.port}"

    # --- the kinds of transfer ---------------------------------------------------------------
    def submit(self, host, source, zip_required=False):
        body = {"transfer_spec": {"direction": "recv", "authentication": "token", "token": "t",
                                  "remote_host": host, "paths": [{"source": source}],
                                  "zip_required": zip_required}}
        status, _, answer = self.served.request(
            "POST", SUBMIT, {"Content-Type": "application/json"}, json.dumps(body).encode())
        if status != 200:
            raise RuntimeError(f"submit answered {status}")
        return json.loads(answer)["transfer_spec_id"]

    def curl(self, transfer_id, *args):
        r = subprocess.run(["curl", "-sk", "-o", os.devnull, "-w", "%{http_code}", *args,
                            self.base + DOWNLOAD + transfer_id], capture_output=True, timeout=60)
        return r.stdout.decode()

    def complete(self, rnd):
        zipped = rnd.random() < 0.5
        transfer_id = self.submit("node.example", "/pub/d/b.bin", zip_required=zipped)
        if self.tls:
            return "h2" if self.curl(transfer_id, "--http2") == "200" else "h2-bad"
        status, _, _ = self.served.request("GET", DOWNLOAD + transfer_id)
        return "zip" if zipped and status == 200 else "plain" if status == 200 else f"{status}"

    def cut(self, rnd):
        transfer_id = self.submit("node.example", "/pub/big.bin")
        s = socket.create_connection((self.served.address, self.served.port), timeout=30)
        if self.tls:
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            s = context.wrap_socket(s)
        with s:
            s.sendall(f"GET {DOWNLOAD}{transfer_id} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            s.recv(65536)
        return "cut"

    def failed(self, rnd):
        host = rnd.choice(("refuse.example", "die.example", "garbage.example"))
        transfer_id = self.submit(host, "/pub/big.bin")
        if self.tls:
            self.curl(transfer_id, "--http2")
            return "failed"
        try:
            self.served.request("GET", DOWNLOAD + transfer_id)
        except http.client.HTTPException:
            pass
        return "failed"

    def websocket(self, path):
        return wsclient.WebSocket(self.served.host, self.served.port, path, tls=self.tls)

    def upload_v2(self, rnd):
        cut = rnd.random() < 0.3
        data = os.urandom(rnd.choice((1, 20_000, 300_000)))
        ws = self.websocket(V2)
        try:
            ws.send_text(json.dumps(spec([{"source": "f.bin", "file_size": len(data)}],
                                         host="node.example", destination="/up")))
            ws.send_text(json.dumps({"file_header": {"name": "f.bin", "size": len(data)}}))
            if cut:
                ws.send_binary(data[:len(data) // 2])
                return "v2-cut"
            ws.send_binary(data)
            while True:
                r = json.loads(ws.receive_text())
                if r["message_code"] == "ERR" or r["message_type"] == "TRANSFER_COMPLETE":
                    ws.send_text("{}")
                    return "v2" if r["message_type"] == "TRANSFER_COMPLETE" else "v2-err"
        finally:
            ws.abort() if cut else ws.close()

    def upload_v1(self, rnd):
        ws = self.websocket(V1)
        try:
            ws.send_text(json.dumps(spec([{"source": "s.txt", "file_size": 3}],
                                         destination="/up1")))
            ws.receive_text()
            data = "@@@" if rnd.random() < 0.2 else "YWJj"
            ws.send_text(json.dumps({"slice_upload": {"name": "s.txt", "size": 3, "data": data,
                                                      "slice": 0, "total_slices": 1}}))
            ws.receive_text()
            return "v1"
        finally:
            ws.close()

    KINDS = ("complete", "complete", "cut", "failed", "upload_v2", "upload_v1")

    # --- what the gateway holds --------------------------------------------------------------
    def held(self):
        return {"descriptors": gateway.open_descriptors(self.pid),
                "children": len(gateway.children(self.pid)),
                "threads": gateway.threads(self.pid),
                "registries": self.registries(),
                "rss_kib": gateway.rss_kib(self.pid)}

    def registries(self):
        found = REGISTRIES.findall(gateway.stderr_so_far(self.served.proc))
        return tuple(map(int, found[-1])) if found else (0, 0)

    def unexpected_errors(self):
        lines = []
        for message in gateway.messages(gateway.stderr_so_far(self.served.proc), "error"):
            if not any(p.search(message) for p in EXPECTED_ERRORS):
                lines.append(message[:300])
        return lines


def run(gw, minutes, rate, workers, seed):
    """Starts transfers at `rate` per second for `minutes`; returns the outcome counts."""
    counts, failures, lock = {}, [], threading.Lock()
    end = time.monotonic() + minutes * 60
    rnd = random.Random(seed)

    def one(kind, n):
        local = random.Random(seed * 1000003 + n)
        try:
            outcome = getattr(gw, kind)(local)
        except Exception as e:  # noqa: BLE001 - every failure of the mix is counted
            outcome = f"{kind}: {type(e).__name__}"
            with lock:
                failures.append(f"{kind}: {e}")
        with lock:
            counts[outcome] = counts.get(outcome, 0) + 1

    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        n, start = 0, time.monotonic()
        while time.monotonic() < end:
            pool.submit(one, rnd.choice(Gateway.KINDS), n)
            n += 1
            time.sleep(max(0.0, start + n / rate - time.monotonic()))
    return counts, failures


QUIET_SECONDS = 12


def settle(gw, baseline, seconds=60):
    deadline = time.monotonic() + seconds
    while True:
        now = gw.held()
        same = all(now[k] == baseline[k] for k in ("descriptors", "children", "threads",
                                                    "registries"))
        if same or time.monotonic() > deadline:
            return now
        time.sleep(0.5)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--rate", type=float, default=10, help="transfers started per second")
    parser.add_argument("--workers", type=int, default=8)
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="tolvane-soak-")
    os.chmod(root, 0o755)
    status = 0
    gateways = []
    try:
        gateways = [Gateway(os.path.join(root, "plain"), tls=False),
                    Gateway(os.path.join(root, "tls"), tls=True)]
        for gw in gateways:  # warm up the thread pool and the allocator
            for _ in range(3):
                gw.complete(random.Random(1))
        time.sleep(1)
        baselines = [gw.held() for gw in gateways]
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            runs = list(pool.map(lambda g: run(g[1], args.minutes, args.rate / 2, args.workers,
                                               g[0]), enumerate(gateways)))
        ends = [settle(gw, baseline) for gw, baseline in zip(gateways, baselines)]
        # A quiet gateway hands its freed memory back at its next check (every 10 s).
        time.sleep(QUIET_SECONDS)
        for gw, end in zip(gateways, ends):
            end["rss_kib"] = gw.held()["rss_kib"]
        for gw, baseline, end, (counts, failures) in zip(gateways, baselines, ends, runs):
            name = "TLS + HTTP/2" if gw.tls else "plain HTTP/1.1"
            print(f"{name}: {sum(counts.values())} transfers in {args.minutes} min: "
                  + ", ".join(f"{k} {v}" for k, v in sorted(counts.items())))
            for key in ("descriptors", "children", "threads", "registries", "rss_kib"):
                print(f"  {key:12} start {baseline[key]}  end {end[key]}")
                if key != "rss_kib" and end[key] != baseline[key]:
                    print(f"  FAIL: {key} did not come back")
                    status = 1
            unexpected = gw.unexpected_errors()
            print(f"  error lines the mix did not cause: {len(unexpected)}")
            for line in unexpected[:10]:
                print(f"    {line}")
            if unexpected:
                status = 1
            if failures:
                print(f"  client-side failures: {len(failures)}, first: {failures[:3]}")
            if not gw.served.alive():
                print("  FAIL: the gateway died")
                status = 1
    finally:
        for gw in gateways:
            gw.served.kill()
        shutil.rmtree(root, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
