"""Resident memory of a TLS gateway through rounds of connection bursts; see
memory_after_bursts.sh."""

import argparse
import os
import socket
import ssl
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))

import gateway  # noqa: E402
import serving  # noqa: E402

INFO = b"GET /kestil/tolvane/v1/info HTTP/1.1\r\nHost: bench\r\n\r\n"


def burst(served, count, h2):
    ctx = serving.insecure_tls()
    ctx.set_alpn_protocols(["h2"] if h2 else ["http/1.1"])
    held = []
    for _ in range(count):
        sock = ctx.wrap_socket(socket.create_connection((served.address, served.port)))
        if not h2:
            sock.sendall(INFO)
            sock.recv(65536)
        held.append(sock)
    return held


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--connections", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--settle", type=float, default=15.0,
                        help="seconds to wait after each burst closes")
    parser.add_argument("--bar", type=float, default=2.0,
                        help="largest ratio of the final to the starting resident size")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="tolvane-bursts-")
    served = serving.start_serving(os.path.join(work, "gw"), with_spec=False,
                                   overrides=serving.tls_overrides(work))
    try:
        pid = served.proc.pid
        for sock in burst(served, 1, False):  # one request first: the idle size is then settled
            sock.close()
        start = gateway.rss_kib(pid)
        print(f"start {start} KiB")
        for rnd in range(args.rounds):
            h2 = rnd % 2 == 1
            held = burst(served, args.connections, h2)
            peak = gateway.rss_kib(pid)
            for sock in held:
                sock.close()
            time.sleep(args.settle)
            after = gateway.rss_kib(pid)
            print(f"round {rnd + 1} ({'HTTP/2' if h2 else 'HTTP/1.1'}): "
                  f"{args.connections} held {peak} KiB, closed {after} KiB")
        ratio = after / start
        verdict = "PASS" if ratio <= args.bar else "FAIL"
        print(f"final / start = {ratio:.2f} (bar <= {args.bar}): {verdict}")
        return 0 if verdict == "PASS" else 1
    finally:
        served.kill()


if __name__ == "__main__":
    sys.exit(main())
