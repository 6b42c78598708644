"""Scenarios that run inside private namespaces made by `unshare`; each prints one JSON result.

  stop-sentinel ROOT PID    (PID namespace) writes PID (or the ID of an ended process for
                            "stale") to the PID file, runs `stop` beside a sentinel process
                            and reports whether anything was signalled
  syslog listen|none ROOT   (mount namespace) replaces /dev and /run by empty tmpfs mounts, so
                            /dev/log is ours or absent without touching the machine's own, then
                            runs `start` with syslog enabled
"""

import json
import os
import select
import signal
import socket
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway  # noqa: E402


# Records the signals it gets; SIGTERM ends it with the list. Pending signals are handled in
# ascending number, so a SIGINT sent before our SIGTERM is always listed.
SENTINEL = """
import signal, sys
got = []
signal.signal(signal.SIGINT, lambda *_: got.append("SIGINT"))
def done(*_):
    print(" ".join(got + ["SIGTERM"]), flush=True)
    sys.exit(0)
signal.signal(signal.SIGTERM, done)
print("ready", flush=True)
while True:
    signal.pause()
"""


def stop_sentinel(root, content):
    inst = gateway.Install(root)
    if content == "stale":
        # A process that has ended; PIDs in a fresh namespace are not reused this soon.
        ended = subprocess.Popen(["true"])
        ended.wait(timeout=gateway.WAIT_SECONDS)
        content = str(ended.pid)
    gateway.write_file(inst.pid_file, content)
    interrupted = []
    signal.signal(signal.SIGINT, lambda *_: interrupted.append(True))
    # Same process group as the stop process: reached by a signal to group 0 or to -1.
    sentinel = subprocess.Popen([sys.executable, "-c", SENTINEL], stdout=subprocess.PIPE, text=True)
    try:
        if sentinel.stdout.readline() != "ready\n":
            raise RuntimeError("sentinel did not start")
        r = gateway.run(inst, ["stop"])
        sentinel.send_signal(signal.SIGTERM)
        seen, _ = sentinel.communicate(timeout=gateway.WAIT_SECONDS)
    finally:
        gateway.kill_quietly(sentinel)
    return {"returncode": r.returncode, "stdout": r.stdout, "stderr": r.stderr,
            "sentinel_signals": seen.split(), "parent_interrupted": bool(interrupted),
            "pid_file": content}


def mount(*args):
    subprocess.run(["mount", *args], check=True, timeout=gateway.WAIT_SECONDS)


def private_dev_and_run(workdir):
    real_dev = os.path.join(workdir, "real-dev")
    os.mkdir(real_dev)
    mount("--bind", "/dev", real_dev)
    mount("-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/dev")
    for name in ("null", "zero", "random", "urandom"):
        open(os.path.join("/dev", name), "w").close()
        mount("--bind", os.path.join(real_dev, name), os.path.join("/dev", name))
    # /var/run/syslog and /var/run/log are the logger's other local sockets (/var/run -> /run).
    mount("-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run")


class Listener:
    """Collects datagrams sent to /dev/log while the gateway runs (the socket queue is short)."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("/dev/log")
        self.datagrams = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self):
        while True:
            ready, _, _ = select.select([self.sock], [], [], 0.05)
            if ready:
                self.datagrams.append(self.sock.recv(65536).decode("utf-8", "backslashreplace"))
            elif self.done.is_set():
                return

    def close(self):
        # Called after the gateway has ended: its sends are all queued by then.
        self.done.set()
        self.thread.join(timeout=gateway.WAIT_SECONDS)
        self.sock.close()


def syslog(mode, root, workdir):
    inst = gateway.Install(root)
    private_dev_and_run(workdir)
    listener = Listener() if mode == "listen" else None
    proc = gateway.start_background(inst)
    try:
        if listener:
            gateway.wait_ready(inst, proc)
            proc.send_signal(signal.SIGTERM)
        rc, out, err = gateway.finish(proc)
    finally:
        gateway.kill_quietly(proc)
        if listener:
            listener.close()
    return {"returncode": rc, "stdout": out, "stderr": err, "pid": proc.pid,
            "datagrams": listener.datagrams if listener else []}


def main():
    scenario = sys.argv[1]
    if scenario == "stop-sentinel":
        result = stop_sentinel(sys.argv[2], sys.argv[3])
    elif scenario == "syslog":
        result = syslog(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        raise SystemExit(f"unknown scenario {scenario}")
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
