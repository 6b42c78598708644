"""The local transfer client (tools/trenk-local) on its own: stdio-tar out of and into a local
root, its management reports to a TCP server in the test, and every simulated misbehaviour.

Each test runs a copy of the client in a temporary directory with its own kestil.conf, as the
client finds its settings beside its resolved executable. TRENK_BINARY may name a freshly built
client instead of the one in the install tree.
"""

import os
import random
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import gateway

USER_STRING = '{"transferID":"a1: b2 {x}"}'  # ": " inside must survive unchanged
INIT_FIELDS = {"UserStr", "Direction", "Operation", "SessionId", "Cookie"}


def client_binary():
    return os.environ.get("TRENK_BINARY") or os.path.join(
        gateway.installed_dir(), "trenk-local", "trenk")


def parse_stdio_tar(data):
    """[(name, bytes)] of a stream as the client writes it; fails on anything else."""
    blocks, pos = [], 0
    while pos < len(data):
        end = data.index(b"\n\n", pos)
        name_line, size_line = data[pos:end].split(b"\n")
        if not name_line.startswith(b"File: ") or not size_line.startswith(b"Size: "):
            raise ValueError(f"bad header at {pos}: {data[pos:end]!r}")
        size = int(size_line[6:])
        start = end + 2
        if start + size > len(data):
            raise ValueError("stream ends inside a file")
        blocks.append((name_line[6:].decode(), data[start:start + size]))
        pos = start + size
    return blocks


def stdio_tar(files, preamble=False, gap=b""):
    out = b""
    if preamble:
        out += b"Total Files: %d\nTotal Bytes: %d\n\n\n" % (
            len(files), sum(len(d) for _, d in files))
    for name, data in files:
        out += b"File: " + name.encode() + b"\nSize: %d\n\n" % len(data) + data + gap
    return out


def parse_messages(data):
    """[(type, {field: value})] of a management stream, read like the gateway reads it."""
    messages, lines, i = [], data.decode().split("\n"), 0
    while i < len(lines):
        if lines[i].strip() != "ZORVMGR 2":
            i += 1
            continue
        kind = lines[i + 1].split(": ", 1)
        assert kind[0] == "Type", lines[i + 1]
        fields, i = {}, i + 2
        while i < len(lines) and lines[i] != "":
            key, value = lines[i].split(": ", 1)
            fields[key] = value
            i += 1
        messages.append((kind[1], fields))
    return messages


class ManagementServer:
    """Accepts the client's connections on 127.0.0.1 and keeps what each one sent."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.settimeout(0.05)
        self.port = self.sock.getsockname()[1]
        self.connections = []
        self.readers = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.acceptor = threading.Thread(target=self._accept, daemon=True)
        self.acceptor.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                if self.stopping.is_set():  # the backlog is empty: nothing more can arrive
                    return
                continue
            conn.settimeout(None)
            buf = bytearray()
            t = threading.Thread(target=self._read, args=(conn, buf), daemon=True)
            with self.lock:
                self.connections.append(buf)
                self.readers.append(t)
            t.start()

    def _read(self, conn, buf):
        with conn:
            while data := conn.recv(65536):
                with self.lock:
                    buf.extend(data)

    def messages(self):
        with self.lock:
            return [parse_messages(bytes(b)) for b in self.connections]

    def wait_for(self, kind, timeout=gateway.WAIT_SECONDS):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(kind in [t for t, _ in c] for c in self.messages()):
                return
            time.sleep(0.02)
        raise AssertionError(f"no {kind} message arrived")

    def finish(self):
        """All messages of the one connection; call once the client has ended."""
        self.stopping.set()
        self.acceptor.join(gateway.WAIT_SECONDS)
        for t in self.readers:
            t.join(gateway.WAIT_SECONDS)
        self.sock.close()
        conns = self.messages()
        assert len(conns) == 1, f"{len(conns)} management connections"
        return conns[0]


class Client(unittest.TestCase):
    """A client copy in a temporary directory, with a root holding:
    pub/a.txt, pub/big.bin (3 MiB, beyond one pipe buffer), pub/d/x, pub/d/sub/y (empty),
    and outside.txt beside the root."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="trenk-local-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.bin = os.path.join(self.dir, "bin", "trenk")
        os.makedirs(os.path.dirname(self.bin))
        shutil.copy2(client_binary(), self.bin)
        self.root = os.path.join(self.dir, "root")
        rnd = random.Random(7)
        self.files = {
            "pub/a.txt": b"File: not a header\nSize: 99\n\nabc\n",
            "pub/big.bin": rnd.randbytes(3 * 1024 * 1024 + 17),
            "pub/d/x": b"xyz",
            "pub/d/sub/y": b"",
        }
        for rel, data in self.files.items():
            self.put(os.path.join(self.root, rel), data)
        self.put(os.path.join(self.dir, "outside.txt"), b"secret")
        self.key = os.path.join(self.dir, "bin", "kestilweb_id.openssh")
        self.put(self.key, b"0123\n")
        self.conf()

    @staticmethod
    def put(path, data):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def conf(self, *lines):
        """kestil.conf with a root relative to the client's directory, and the lines given."""
        self.put(os.path.join(self.dir, "bin", "kestil.conf"),
                 ("# test settings\nroot=../root\n" + "".join(l + "\n" for l in lines))
                 .encode())

    def run_client(self, args, stdin=b"", env=None, mgmt=None):
        if mgmt is not None:
            args = ["-M", str(mgmt.port), "--no-mgmt-port-files", "-u", USER_STRING, *args]
        full_env = {"PATH": "/usr/bin:/bin", "KESTIL_SCP_TOKEN": "tok"} if env is None else env
        return subprocess.run([self.bin, *args], input=stdin, capture_output=True, env=full_env,
                              timeout=gateway.WAIT_SECONDS)

    def recv(self, *sources, mgmt=None, host="node1", extra=(), env=None):
        return self.run_client(["--mode", "recv", "-i", self.key, "--mode", "recv",
                                "--host", host, *extra, *sources, "stdio-tar://"],
                               env=env, mgmt=mgmt)

    def send(self, dest, stream, mgmt=None, host="node1", extra=()):
        return self.run_client(["--mode", "send", *extra, "--host", host, "--overwrite=always",
                                "stdio-tar://", dest], stdin=stream, mgmt=mgmt)

    def read(self, rel):
        with open(os.path.join(self.root, rel), "rb") as f:
            return f.read()


class Receive(Client):

    def test_sources_become_blocks_named_by_last_element_or_path_below_parent(self):
        f = self.files
        cases = [
            (["/pub/a.txt"], [("a.txt", f["pub/a.txt"])]),
            (["/pub/big.bin", "pub/a.txt"], [("big.bin", f["pub/big.bin"]),
                                             ("a.txt", f["pub/a.txt"])]),
            (["/pub/./d/"], [("d/sub/y", b""), ("d/x", b"xyz")]),
            (["/pub/x/../d/sub"], [("sub/y", b"")]),
        ]
        for sources, blocks in cases:
            with self.subTest(sources=sources):
                done = self.recv(*sources)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(parse_stdio_tar(done.stdout), blocks)
                self.assertEqual(done.stderr, b"")

    def test_file_list_replaces_source_arguments(self):
        listing = os.path.join(self.dir, "list.txt")
        self.put(listing, b"/pub/d/x\n\n  /pub/a.txt  \n")
        done = self.run_client(["--mode", "recv", "-i", self.key, "--file-list", listing,
                                "stdio-tar://"])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(parse_stdio_tar(done.stdout),
                         [("x", b"xyz"), ("a.txt", self.files["pub/a.txt"])])

    def test_missing_and_escaping_sources_fail_per_file_and_the_rest_is_sent(self):
        mgmt = ManagementServer()
        done = self.recv("/pub/none.txt", "/pub/../../outside.txt", "/pub/d/x", mgmt=mgmt)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(parse_stdio_tar(done.stdout), [("x", b"xyz")])
        self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
        messages = mgmt.finish()
        errors = [m for t, m in messages if t == "FILEERROR"]
        self.assertEqual([(e["File"], e["Code"]) for e in errors],
                         [("/pub/none.txt", "2"), ("/pub/../../outside.txt", "3")])
        self.assertTrue(all(e["Description"] for e in errors))
        self.assertEqual([t for t, _ in messages][-1], "ERROR")
        self.assertNotIn("DONE", [t for t, _ in messages])

    def test_closed_output_ends_quietly_with_status_1(self):
        proc = subprocess.Popen([self.bin, "--mode", "recv", "-i", self.key, "/pub/big.bin",
                                 "stdio-tar://"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env={"PATH": "/usr/bin:/bin"})
        proc.stdout.read(4096)
        proc.stdout.close()
        self.assertEqual(proc.wait(gateway.WAIT_SECONDS), 1)
        self.assertEqual(proc.stderr.read(), b"")
        proc.stderr.close()


class Send(Client):

    def test_blocks_are_written_below_a_created_destination(self):
        files = [("a.txt", b"hello"), ("sub/deeper/b.bin", self.files["pub/big.bin"]),
                 ("./c//empty", b"")]
        for preamble, gap in [(True, b""), (False, b"\n\n")]:
            with self.subTest(preamble=preamble, gap=gap):
                dest = f"/up/new-{preamble}"
                done = self.send(dest, stdio_tar(files, preamble, gap), extra=["-d"])
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(self.read(f"up/new-{preamble}/a.txt"), b"hello")
                self.assertEqual(self.read(f"up/new-{preamble}/sub/deeper/b.bin"),
                                 self.files["pub/big.bin"])
                self.assertEqual(self.read(f"up/new-{preamble}/c/empty"), b"")

    def test_missing_destination_without_d_is_an_error(self):
        mgmt = ManagementServer()
        done = self.send("/up/missing", stdio_tar([("a", b"1")]), mgmt=mgmt)
        self.assertEqual(done.returncode, 1)
        self.assertIn(b"/up/missing", done.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.root, "up")))
        kinds = [t for t, _ in mgmt.finish()]
        self.assertEqual(kinds[0], "INIT")
        self.assertEqual(kinds[-1], "ERROR")

    def test_escaping_name_is_refused_and_the_stream_stays_in_step(self):
        mgmt = ManagementServer()
        stream = stdio_tar([("../../outside.txt", b"overwritten"), ("ok.txt", b"fine")])
        done = self.send("/pub", stream, mgmt=mgmt)
        self.assertEqual(done.returncode, 1)
        with open(os.path.join(self.dir, "outside.txt"), "rb") as f:
            self.assertEqual(f.read(), b"secret")
        self.assertEqual(self.read("pub/ok.txt"), b"fine")
        messages = mgmt.finish()
        self.assertEqual([(t, m["File"]) for t, m in messages if t in ("FILEERROR", "STOP")],
                         [("FILEERROR", "../../outside.txt"), ("STOP", "ok.txt")])

    def test_malformed_or_cut_input_fails_and_leaves_no_partial_file(self):
        cases = [
            stdio_tar([("cut.bin", b"0123456789")])[:-4],
            b"Name: cut.bin\nSize: 1\n\nx",
            b"File: cut.bin\nSize: -1\n\n",
            b"File: cut.bin\n\nSize: 1\n\nx",
        ]
        for stream in cases:
            with self.subTest(stream=stream):
                done = self.send("/pub", stream)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.root, "pub", "cut.bin")))


class Management(Client):

    def test_reports_in_order_with_user_string_unchanged(self):
        mgmt = ManagementServer()
        done = self.recv("/pub/a.txt", "/pub/d", mgmt=mgmt,
                         extra=["-m", "100", "-l", "5000", "--policy", "high"])
        self.assertEqual(done.returncode, 0, done.stderr)
        messages = mgmt.finish()
        kinds = [t for t, _ in messages]
        self.assertEqual(kinds[:3], ["INIT", "SESSION", "NOTIFICATION"])
        self.assertEqual(kinds[-1], "DONE")
        init = messages[0][1]
        self.assertEqual(set(init), INIT_FIELDS)  # the gateway warns about any other field
        self.assertEqual(init["UserStr"], USER_STRING)
        self.assertEqual(messages[2][1]["MinRate"], "100")
        self.assertEqual(messages[2][1]["Rate"], "5000")
        self.assertEqual(messages[2][1]["Adaptive"], "high")
        self.assertEqual([m["File"] for t, m in messages if t == "STOP"],
                         ["a.txt", "d/sub/y", "d/x"])
        session = messages[1][1]["SessionId"]
        self.assertTrue(session)
        self.assertEqual(messages[-1][1]["SessionId"], session)
        stats = [m for t, m in messages if t == "STATS"]
        total = str(len(self.files["pub/a.txt"]) + 3)
        self.assertEqual(stats[-1]["FileBytes"], total)
        self.assertGreaterEqual(int(stats[-1]["Written"]), int(total))
        self.assertEqual(kinds[-2], "STATS")  # the final totals come just before DONE

    def test_slow_transfer_reports_rising_stats(self):
        # 300 KiB at 200 KiB/s takes at least 1.5 s whatever the machine, so several 250 ms
        # periods pass and several progress reports must arrive before the final one.
        self.conf("rate_limit_bytes_per_sec=204800")
        self.put(os.path.join(self.root, "slow.bin"), b"s" * 300 * 1024)
        mgmt = ManagementServer()
        done = self.recv("/slow.bin", mgmt=mgmt)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(parse_stdio_tar(done.stdout), [("slow.bin", b"s" * 300 * 1024)])
        counts = [int(m["FileBytes"]) for t, m in mgmt.finish() if t == "STATS"]
        self.assertGreaterEqual(len(counts), 3)
        self.assertEqual(counts, sorted(counts))
        self.assertEqual(counts[-1], 300 * 1024)

    def test_unreachable_management_port_does_not_stop_the_transfer(self):
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        done = self.recv("/pub/d/x", extra=["-M", str(port)])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(parse_stdio_tar(done.stdout), [("x", b"xyz")])


class Login(Client):

    def test_credentials(self):
        cases = [  # (environment, with -i, accepted)
            ({"KESTIL_SCP_PASS": "p"}, False, True),
            ({"KESTIL_SCP_TOKEN": "t"}, False, True),
            ({}, True, True),
            ({}, False, False),
        ]
        for env, with_key, accepted in cases:
            with self.subTest(env=env, with_key=with_key):
                mgmt = ManagementServer()
                args = ["--mode", "recv", "/pub/d/x", "stdio-tar://"]
                if with_key:
                    args = ["-i", self.key, *args]
                done = self.run_client(args, env={"PATH": "/usr/bin:/bin", **env}, mgmt=mgmt)
                kinds = [t for t, _ in mgmt.finish()]
                if accepted:
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertEqual(kinds[-1], "DONE")
                else:
                    self.assertEqual(done.returncode, 1)
                    self.assertEqual(done.stdout, b"")
                    self.assertEqual(kinds, ["INIT", "ERROR"])

    def test_missing_key_file_is_no_credential(self):
        done = self.run_client(["--mode", "recv", "-i", self.key + ".gone", "/pub/d/x",
                                "stdio-tar://"], env={"PATH": "/usr/bin:/bin"})
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout, b"")


class Simulation(Client):
    """Behaviour chosen per remote host in kestil.conf; another host is not affected."""

    def setUp(self):
        super().setUp()
        self.conf(*(f"simulate.{b}.example={b}" for b in
                    ("refuse-login", "die-mid-file", "file-error", "exit-3", "no-management",
                     "garbage", "hang")))

    def test_refuse_login(self):
        mgmt = ManagementServer()
        done = self.recv("/pub/a.txt", mgmt=mgmt, host="refuse-login.example")
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout, b"")
        self.assertEqual(len(done.stderr.splitlines()), 1)
        messages = mgmt.finish()
        self.assertEqual([t for t, _ in messages], ["INIT", "ERROR"])
        self.assertTrue(messages[1][1]["Code"] and messages[1][1]["Description"])

    def test_die_mid_file(self):
        mgmt = ManagementServer()
        done = self.recv("/pub/big.bin", "/pub/a.txt", mgmt=mgmt, host="die-mid-file.example")
        self.assertEqual(done.returncode, -9)
        big = self.files["pub/big.bin"]
        header = b"File: big.bin\nSize: %d\n\n" % len(big)
        self.assertEqual(done.stdout, header + big[:len(big) // 2])
        kinds = [t for t, _ in mgmt.finish()]
        self.assertNotIn("STOP", kinds)
        self.assertNotIn("DONE", kinds)

    def test_die_mid_file_on_send_keeps_half_the_file(self):
        data = self.files["pub/big.bin"]
        done = self.send("/pub", stdio_tar([("up.bin", data)]), host="die-mid-file.example")
        self.assertEqual(done.returncode, -9)
        self.assertEqual(self.read("pub/up.bin"), data[:len(data) // 2])

    def test_file_error_fails_the_first_file_and_sends_the_others(self):
        for direction in ("recv", "send"):
            with self.subTest(direction=direction):
                mgmt = ManagementServer()
                if direction == "recv":
                    done = self.recv("/pub/a.txt", "/pub/d/x", mgmt=mgmt,
                                     host="file-error.example")
                    self.assertEqual(parse_stdio_tar(done.stdout), [("x", b"xyz")])
                else:
                    done = self.send("/pub", stdio_tar([("f1", b"1"), ("f2", b"2")]), mgmt=mgmt,
                                     host="file-error.example")
                    self.assertFalse(os.path.exists(os.path.join(self.root, "pub", "f1")))
                    self.assertEqual(self.read("pub/f2"), b"2")
                self.assertEqual(done.returncode, 1)
                messages = mgmt.finish()
                errors = [m for t, m in messages if t == "FILEERROR"]
                self.assertEqual(len(errors), 1)
                self.assertTrue(errors[0]["Code"] and errors[0]["Description"])
                self.assertEqual(len([t for t, _ in messages if t == "STOP"]), 1)

    def test_exit_3_after_a_complete_transfer(self):
        mgmt = ManagementServer()
        done = self.recv("/pub/d/x", mgmt=mgmt, host="exit-3.example")
        self.assertEqual(done.returncode, 3)
        self.assertEqual(parse_stdio_tar(done.stdout), [("x", b"xyz")])
        self.assertEqual([t for t, _ in mgmt.finish()][-1], "DONE")

    def test_no_management(self):
        # A listener that never accepts: a connection made would wait in its backlog.
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(4)
            done = self.recv("/pub/d/x", host="no-management.example",
                             extra=["-M", str(listener.getsockname()[1])])
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(parse_stdio_tar(done.stdout), [("x", b"xyz")])
            listener.setblocking(False)
            with self.assertRaises(BlockingIOError):
                listener.accept()

    def test_garbage(self):
        done = self.recv("/pub/d/x", host="garbage.example")
        self.assertEqual(done.returncode, 0)
        self.assertTrue(done.stdout)
        self.assertFalse(done.stdout.startswith(b"File: "))
        with self.assertRaises(ValueError):
            parse_stdio_tar(done.stdout)

    def test_hang_until_killed(self):
        mgmt = ManagementServer()
        proc = subprocess.Popen(
            [self.bin, "-M", str(mgmt.port), "-u", USER_STRING, "--mode", "recv", "-i", self.key,
             "--host", "hang.example", "/pub/d/x", "stdio-tar://"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env={"PATH": "/usr/bin:/bin"})
        mgmt.wait_for("SESSION")
        self.assertIsNone(proc.poll())
        proc.kill()
        self.assertEqual(proc.wait(gateway.WAIT_SECONDS), -9)
        self.assertEqual(proc.stdout.read(), b"")
        proc.stdout.close()
        self.assertEqual([t for t, _ in mgmt.finish()], ["INIT", "SESSION"])

    def test_other_host_is_not_affected(self):
        done = self.recv("/pub/d/x", host="refuse-login.example.org")
        self.assertEqual(done.returncode, 0, done.stderr)


class CommandLine(Client):

    def test_refused_invocations(self):
        cases = [
            ["--mode", "recv", "-x", "/pub/a.txt", "stdio-tar://"],
            ["--mode", "recv", "/pub/a.txt"],
            ["--mode", "recv", "stdio-tar://"],
            ["--mode", "recv", "--mode", "send", "/pub/a.txt", "stdio-tar://"],
            ["--mode", "upload", "stdio-tar://", "/pub"],
            ["--mode", "send", "stdio-tar://"],
            ["--mode", "send", "/pub", "stdio-tar://"],
            ["-M", "port", "--mode", "recv", "/pub/a.txt", "stdio-tar://"],
            ["--mode", "recv", "--policy", "fastest", "/pub/a.txt", "stdio-tar://"],
            ["--mode", "recv", "--tags64", "e30", "/pub/a.txt", "stdio-tar://"],
            ["--mode", "recv", "/pub/a.txt", "stdio-tar://", "-P"],
        ]
        for args in cases:
            with self.subTest(args=args):
                done = self.run_client(args)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stdout, b"")
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)

    def test_every_gateway_option_is_accepted(self):
        args = ["-M", "1", "--no-mgmt-port-files", "-u", USER_STRING, "--mode", "recv", "-DDD",
                "-L", self.dir, "-i", self.key, "-c", "aes-128", "--mode", "recv",
                "--file-crypt", "decrypt", "-O", "33001", "-m", "0", "-l", "-5", "--policy",
                "fixed", "--host", "h1", "--user", "u1", "-P", "33001", "--tags64", "e30=",
                "/pub/d/x", "stdio-tar://"]
        env = {"PATH": "/usr/bin:/bin", "KESTIL_SCP_TOKEN": "t", "KESTIL_SCP_FILEPASS": "f"}
        done = self.run_client(args, env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(parse_stdio_tar(done.stdout), [("x", b"xyz")])
        self.assertTrue(os.path.exists(os.path.join(self.dir, "trenk-local.log")))

    def test_bad_settings_file(self):
        for line in ("simulate.h1=explode", "rot=/tmp", "rate_limit_bytes_per_sec=fast"):
            with self.subTest(line=line):
                self.conf(line)
                done = self.recv("/pub/d/x")
                self.assertEqual(done.returncode, 1)
                self.assertIn(b"kestil.conf", done.stderr)

    def test_version(self):
        done = self.run_client(["--version"])
        self.assertEqual(done.returncode, 0)
        self.assertTrue(done.stdout.startswith(b"trenk-local "))


if __name__ == "__main__":
    unittest.main()
