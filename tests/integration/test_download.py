"""Downloads end to end: a submitted spec fetched once through GET /v1/download/{id}, with the
local transfer client as the real child, its reports on the management port, and its failures."""

import http.client
import io
import json
import os
import random
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import zipfile

import gateway
import serving

SUBMIT = serving.BASE + "/v1/download"
DOWNLOAD = serving.BASE + "/v1/download/"


def make_remote(root):
    """The directory that plays the remote server, with a few files."""
    rnd = random.Random(7)
    files = {
        "pub/a.txt": b"hello, world\n",
        "pub/d/b.bin": bytes(rnd.getrandbits(8) for _ in range(300_000)),
        "pub/noext": b"no extension",
        "pub/empty.txt": b"",
        "pub/big.bin": bytes(rnd.getrandbits(8) for _ in range(1 << 20)) * 3,
    }
    for name, data in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    for i in range(120):
        with open(os.path.join(root, "pub", f"many-file-with-a-long-name-{i:04d}.txt"), "wb") as f:
            f.write(f"file {i}\n".encode())
    return files


KESTIL_CONF = """root={remote}
simulate.refuse.example=refuse-login
simulate.die.example=die-mid-file
simulate.garbage.example=garbage
simulate.hang.example=hang
simulate.exit3.example=exit-3
simulate.silent.example=no-management
rate_limit.slow.example=10000000
rate_limit.crawl.example=100000
"""


class GatewayWithRemote(unittest.TestCase):
    """A gateway serving downloads from a remote folder through the local transfer client."""

    PREFIX = "tolvane-dl-"
    OVERRIDES = {}
    ARGS = ()

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix=cls.PREFIX)
        os.chmod(cls.tmp, 0o755)  # the transfer client may run as an unprivileged account
        cls.remote = os.path.join(cls.tmp, "remote")
        cls.files = make_remote(cls.remote)
        cls.mgmt_port = gateway.free_port()
        overrides = {
            "transferconfig.management_server_port": str(cls.mgmt_port),
            "trenkconfig.run_as_user": "root",
            "trenkconfig.run_as_group": "root",
        }
        overrides.update(cls.OVERRIDES)
        cls.served = serving.start_serving(
            os.path.join(cls.tmp, "gw"), overrides=overrides, args=cls.ARGS, with_spec=False,
            kestil_conf=KESTIL_CONF.format(remote=cls.remote))
        cls.list_dir = os.path.join(cls.tmp, "gw", "var", "source-file-lists")

    @classmethod
    def tearDownClass(cls):
        cls.served.kill()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def log(self):
        return gateway.stderr_so_far(self.served.proc)

    def wait_log(self, pattern, timeout=gateway.WAIT_SECONDS):
        if not gateway.wait_for_log(self.served.proc, pattern, timeout):
            self.fail(f"no log line matching {pattern!r}; the log ends with:\n{self.log()[-3000:]}")

    def submit(self, **fields):
        spec = {"direction": "recv", "remote_host": "node1.example", "remote_user": "u",
                "authentication": "token",
                "token": "tok", "paths": [{"source": "/pub/a.txt"}]}
        spec.update(fields)
        status, _, body = self.served.request(
            "POST", SUBMIT, {"Content-Type": "application/json"},
            json.dumps({"transfer_spec": spec}).encode())
        self.assertEqual(status, 200, body)
        return json.loads(body)["transfer_spec_id"]

    def fetch(self, transfer_id):
        return self.served.request("GET", DOWNLOAD + transfer_id)


class DownloadTest(GatewayWithRemote):
    OVERRIDES = {"transferconfig.zip_compression": "6"}

    def test_one_file_is_sent_as_itself(self):
        cases = [
            ("/pub/d/b.bin", "b.bin", None),
            ("/pub/a.txt", "a.txt", "text/plain"),
            ("/pub/noext", "noext", ""),
            ("/pub/empty.txt", "empty.txt", "text/plain"),
        ]
        for source, name, content_type in cases:
            with self.subTest(source=source):
                data = self.files[source.lstrip("/")]
                status, headers, body = self.fetch(self.submit(paths=[{"source": source}]))
                self.assertEqual(status, 200)
                self.assertEqual(body, data)
                self.assertEqual(headers["Content-Length"], str(len(data)))
                self.assertEqual(headers["Content-Disposition"], f'attachment; filename="{name}"')
                self.assertEqual(headers["X-Frame-Options"], "ALLOWALL")
                self.assertEqual(headers["Accept-Ranges"], "none")
                if content_type is not None:
                    self.assertTrue(headers["Content-Type"].startswith(content_type),
                                    headers["Content-Type"])
                    if content_type == "":
                        self.assertEqual(headers["Content-Type"], "")

    def test_large_file_is_byte_exact(self):
        status, headers, body = self.fetch(self.submit(paths=[{"source": "/pub/big.bin"}]))
        self.assertEqual(status, 200)
        self.assertEqual(body, self.files["pub/big.bin"])

    def test_url_works_once_and_unknown_ids_are_not_found(self):
        transfer_id = self.submit()
        self.assertEqual(self.fetch(transfer_id)[0], 200)
        for tid in (transfer_id, "never-submitted", "..%2F..%2Fetc%2Fpasswd"):
            with self.subTest(id=tid):
                status, _, body = self.fetch(tid)
                self.assertEqual(status, 404)
                answer = json.loads(body)
                self.assertEqual(answer["message_code"], "ERR")
                self.assertEqual(answer["message_type"], "TRANSFER_SPEC_ERR")
                self.assertEqual(answer["http_status_code"], 404)

    def test_several_files_as_a_zip(self):
        cases = [
            ({"source_root": "/pub", "paths": [{"source": "a.txt"}, {"source": "d/b.bin"}]},
             "Download.zip", {"a.txt": "pub/a.txt", "d/b.bin": "pub/d/b.bin"}),
            ({"source_root": "/pub", "download_name": " reports ",
              "paths": [{"source": "a.txt"}, {"source": "d/b.bin"}]},
             # The archive's name is trimmed; the entries are joined with the name as sent.
             "reports.zip", {" reports /a.txt": "pub/a.txt", " reports /d/b.bin": "pub/d/b.bin"}),
            ({"source_root": "/pub", "download_name": "d",
              "paths": [{"source": "a.txt"}, {"source": "d/b.bin"}]},
             "d.zip", {"d/a.txt": "pub/a.txt", "d/b.bin": "pub/d/b.bin"}),
            ({"paths": [{"source": "/pub/a.txt"}, {"source": "/pub/empty.txt"}]},
             "Download.zip", {"a.txt": "pub/a.txt", "empty.txt": "pub/empty.txt"}),
        ]
        for fields, archive, entries in cases:
            with self.subTest(archive=archive, entries=list(entries)):
                status, headers, body = self.fetch(self.submit(zip_required=True, **fields))
                self.assertEqual(status, 200)
                self.assertEqual(headers["Content-Type"], "application/zip")
                self.assertEqual(headers["Content-Disposition"],
                                 f'attachment; filename="{archive}"')
                self.assertIsNone(headers["Content-Length"])
                with zipfile.ZipFile(io.BytesIO(body)) as z:
                    self.assertIsNone(z.testzip())
                    self.assertEqual(z.namelist(), list(entries))
                    for entry, source in entries.items():
                        self.assertEqual(z.read(entry), self.files[source])
                with tempfile.NamedTemporaryFile(suffix=".zip") as f:
                    f.write(body)
                    f.flush()
                    check = subprocess.run(["unzip", "-t", f.name], capture_output=True)
                    self.assertEqual(check.returncode, 0, check.stdout)

    def test_names_from_outside_stay_inside_the_folder_and_the_header(self):
        """A download name that climbs out is made safe in every entry; quotes, backslashes and
        non-ASCII bytes in the file name keep Content-Disposition one well-formed value."""
        fields = {"source_root": "/pub", "download_name": "../../evil",
                  "paths": [{"source": "a.txt"}, {"source": "d/b.bin"}]}
        url = f"http://{self.served.host}:{self.served.port}{DOWNLOAD}"
        with tempfile.TemporaryDirectory() as top:
            inside = os.path.join(top, "a", "b")
            os.makedirs(inside)
            got = subprocess.run(["curl", "-sfOJ", url + self.submit(zip_required=True,
                                                                      **fields)],
                                 cwd=inside, capture_output=True, timeout=gateway.WAIT_SECONDS)
            self.assertEqual(got.returncode, 0, got.stderr)
            archive = os.path.join(inside, os.listdir(inside)[0])
            with zipfile.ZipFile(archive) as z:
                self.assertEqual(z.namelist(), ["__/__/evil/a.txt", "__/__/evil/d/b.bin"])
            unpacked = subprocess.run(["unzip", "-q", archive, "-d", inside], capture_output=True)
            self.assertEqual(unpacked.returncode, 0, unpacked.stderr)
            with open(os.path.join(inside, "__", "__", "evil", "d", "b.bin"), "rb") as f:
                self.assertEqual(f.read(), self.files["pub/d/b.bin"])
            self.assertEqual(sorted(os.listdir(top)), ["a"])  # nothing landed above the folder

        for name, header in [
            ('x".zip', r'attachment; filename="x\".zip"'),
            ("\u00fcn\u00ef c\u00f8d\u00e9.zip",
             'attachment; filename="\u00fcn\u00ef c\u00f8d\u00e9.zip"; '
             "filename*=UTF-8''%C3%BCn%C3%AF%20c%C3%B8d%C3%A9.zip"),
        ]:
            with self.subTest(name=name):
                status, headers, _ = self.fetch(self.submit(
                    zip_required=True, download_name=name[:-4],
                    paths=[{"source": "/pub/a.txt"}, {"source": "/pub/noext"}]))
                self.assertEqual(status, 200)
                raw = headers["Content-Disposition"].encode("latin-1").decode("utf-8")
                self.assertEqual(raw, header)

    def test_long_path_list_goes_through_a_list_file(self):
        names = [f"many-file-with-a-long-name-{i:04d}.txt" for i in range(120)]
        transfer_id = self.submit(zip_required=True, source_root="/pub",
                                  paths=[{"source": n} for n in names])
        status, _, body = self.fetch(transfer_id)
        self.assertEqual(status, 200)
        with zipfile.ZipFile(io.BytesIO(body)) as z:
            self.assertEqual(z.namelist(), names)
            self.assertEqual(z.read(names[7]), b"file 7\n")
        self.assertIn("--file-list", self.log())
        self.assertEqual(os.listdir(self.list_dir), [])

    def test_client_failing_before_any_file_answers_500(self):
        for host in ("refuse.example", "garbage.example"):
            with self.subTest(host=host):
                status, headers, body = self.fetch(self.submit(remote_host=host))
                self.assertEqual(status, 500)
                answer = json.loads(body)
                self.assertEqual(answer["http_status_code"], 500)
                self.assertEqual(answer["message_code"], "ERR")
                self.assertIn(answer["message_type"], ("TRANSFER_ERR", "INTERNAL_ERROR"))
                if host == "refuse.example":
                    self.assertEqual(answer["message_type"], "TRANSFER_ERR")

    def test_client_dying_mid_file_ends_the_body_short(self):
        transfer_id = self.submit(remote_host="die.example", paths=[{"source": "/pub/big.bin"}])
        conn = self.served.connection()
        conn.request("GET", DOWNLOAD + transfer_id)
        resp = conn.getresponse()
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.headers["Content-Length"], str(len(self.files["pub/big.bin"])))
        with self.assertRaises(http.client.IncompleteRead) as cut:
            resp.read()
        partial = cut.exception.partial
        conn.close()
        self.assertLess(len(partial), len(self.files["pub/big.bin"]))
        self.assertEqual(partial, self.files["pub/big.bin"][:len(partial)])
        self.assertNotIn(b"message_code", partial[-200:])
        self.wait_log(r"exit code  - -1")

    def test_monitor_logs_the_reports(self):
        # Slow enough that the reports are routed while the data still flows.
        transfer_id = self.submit(remote_host="slow.example", paths=[{"source": "/pub/big.bin"}])
        self.assertEqual(self.fetch(transfer_id)[0], 200)
        self.wait_log(r"Transfer Message Code \(OK\) and Message Type \(TRANSFER_COMPLETE\).*"
                      + re.escape(transfer_id))
        lines = [e for e in gateway.log_entries(self.log()) if e.get("msg", "").startswith(
            "Sending Response") and transfer_id in e.get("msg", "")]
        types = [re.search(r"\b(TRANSFER_[A-Z_]+)\b", e["msg"]).group(1) for e in lines]
        self.assertEqual(types[0], "TRANSFER_SPEC_SUCCESS")
        self.assertIn("TRANSFER_STATS", types)
        self.assertEqual(types[-1], "TRANSFER_COMPLETE")

    def test_exit_status_and_silent_client(self):
        status, _, body = self.fetch(self.submit(remote_host="exit3.example"))
        self.assertEqual((status, body), (200, self.files["pub/a.txt"]))
        self.wait_log(r"exit code  - 3 and error message")
        status, _, body = self.fetch(self.submit(remote_host="silent.example"))
        self.assertEqual((status, body), (200, self.files["pub/a.txt"]))


class ManagementPortTest(GatewayWithRemote):
    """Connections made by hand to the management port of a running gateway."""

    PREFIX = "tolvane-mgmt-"

    def send(self, data, keep_open=False):
        s = socket.create_connection(("127.0.0.1", self.mgmt_port), timeout=gateway.WAIT_SECONDS)
        s.sendall(data)
        if keep_open:
            return s
        s.shutdown(socket.SHUT_WR)
        s.recv(1)  # the gateway never writes: this returns at its close
        s.close()
        return None

    @staticmethod
    def init(user_str, extra=b""):
        return (b"ZORVMGR 2\nType: INIT\nUserStr: " + user_str + b"\nDirection: Receive\n"
                + extra + b"\n")

    def test_registered_transfer_gets_init_and_session_in_one_segment(self):
        # A hanging client keeps its download (and so its registration) alive.
        status, _, body = self.served.request(
            "POST", SUBMIT, {"Content-Type": "application/json"},
            json.dumps({"transfer_spec": {"direction": "recv", "remote_host": "hang.example",
                                          "authentication": "token",
                                          "token": "t", "paths": [{"source": "/pub/a.txt"}]}}
                       ).encode())
        transfer_id = json.loads(body)["transfer_spec_id"]
        conn = self.served.connection()
        conn.request("GET", DOWNLOAD + transfer_id)
        self.wait_log(r"TRENK Process started with ID")
        s = self.send(self.init(json.dumps({"transferID": transfer_id}).encode())
                      + b"ZORVMGR 2\nType: SESSION\nSessionId: by-hand-42\n\n", keep_open=True)
        self.wait_log(r"Sending Response.*by-hand-42")
        self.assertRegex(self.log(), r"Zorv Server delegating request to feedback handler")
        s.close()
        conn.close()  # the client goes away: the hanging child is stopped and reaped
        self.wait_log(r"Killing the TRENK Process ID|exit code  - -1")

    def test_unregistered_and_broken_connections_cost_only_themselves(self):
        self.send(self.init(b'{"transferID":"nobody-knows"}'))
        self.wait_log(r"Zorv Controller not registered with transferID \(nobody-knows\)")
        self.wait_log(r"ZORV command messages cannot be executed on the ZORV leg")
        self.send(self.init(b"not json"))
        self.send(self.init(b'{"transferID":5}'))
        self.send(self.init(b'{"transferID":"x"}', extra=b"Bogus: 1\n"))
        self.wait_log(r"Invalid field \(Bogus\) of type \(INIT\)")
        self.send(b"")  # closes before any INIT: the empty id
        # A line that never ends is cut off without taking the gateway down.
        s = socket.create_connection(("127.0.0.1", self.mgmt_port))
        try:
            for _ in range(40):
                s.sendall(b"x" * 4096)
        except OSError:
            pass
        s.close()
        self.send(self.init(b'{"transferID":"still-accepting"}'))
        self.wait_log(r"transferID \(still-accepting\)")
        self.assertTrue(self.served.alive())
        status, _, _ = self.served.request("GET", serving.INFO)
        self.assertEqual(status, 200)

    def test_a_flood_of_over_long_lines_writes_a_bounded_log(self):
        before = self.log()
        for _ in range(60):
            s = socket.create_connection(("127.0.0.1", self.mgmt_port))
            try:
                s.sendall(b"x" * (80 << 10))
            except OSError:
                pass
            s.close()
        self.send(self.init(b'{"transferID":"after-the-flood"}'))
        self.wait_log(r"transferID \(after-the-flood\)")
        flood = [m for m in gateway.messages(self.log()[len(before):], "error")]
        # One line per connection at most, none with a stack, and at most a burst a second.
        self.assertTrue(flood)
        self.assertLessEqual(len(flood), 60)
        self.assertFalse([m for m in flood if "Stack Trace" in m])
        self.assertLess(len(flood), 30, flood[:3])

class ManagementPortTakenTest(unittest.TestCase):
    def test_a_management_port_in_use_ends_the_start(self):
        with tempfile.TemporaryDirectory() as root, socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            inst = gateway.make_install(
                root, overrides={"transferconfig.management_server_port": str(port)})
            done = gateway.run(inst, ["start"])
            self.assertEqual(done.returncode, 1)
            fatal = [e for e in gateway.log_entries(done.stderr) if e.get("level") == "fatal"]
            self.assertEqual(len(fatal), 1, done.stderr[-2000:])
            self.assertRegex(fatal[0]["msg"],
                             r"^Error in initializing zorv transfer management server\. Zorv Sever "
                             rf"\(\{{127\.0\.0\.1 {port}\}}\)\. Error Message \(.+\)$")
            self.assertFalse(os.path.exists(inst.pid_file))


class ChildProcessTest(GatewayWithRemote):
    """The transfer client as the gateway runs it: its account, environment and end."""

    PREFIX = "tolvane-child-"
    OVERRIDES = {
        "transferconfig.scp_passphrase": "configured-passphrase",
        "trenkconfig.run_as_user": "nobody",
        "trenkconfig.run_as_group": "nogroup",
    }

    def hanging_child(self, **fields):
        """Starts a download whose client hangs; returns (connection, the child's pid)."""
        spec = {"direction": "recv", "remote_host": "hang.example",
                "paths": [{"source": "/pub/a.txt"}]}
        spec.update(fields)
        status, _, body = self.served.request(
            "POST", SUBMIT, {"Content-Type": "application/json"},
            json.dumps({"transfer_spec": spec}).encode())
        self.assertEqual(status, 200, body)
        transfer_id = json.loads(body)["transfer_spec_id"]
        conn = self.served.connection()
        conn.request("GET", DOWNLOAD + transfer_id)
        pattern = re.compile(r"TRENK Process started with ID (\d+).*transferID=" + transfer_id)
        deadline = time.monotonic() + gateway.WAIT_SECONDS
        while time.monotonic() < deadline:
            found = pattern.search(gateway.stderr_so_far(self.served.proc))
            if found:
                return conn, int(found.group(1))
            time.sleep(0.05)
        self.fail("the transfer client did not start")

    @staticmethod
    def environment(pid):
        with open(f"/proc/{pid}/environ", "rb") as f:
            return dict(item.decode().split("=", 1) for item in f.read().split(b"\0") if item)

    @unittest.skipUnless(os.geteuid() == 0, "changing the child's account needs root")
    def test_child_runs_as_the_configured_account_with_only_its_secrets(self):
        import grp
        import pwd
        cases = [
            ({"authentication": "token", "token": "tok-1"},
             {"KESTIL_SCP_TOKEN": "tok-1", "KESTIL_SCP_PASS": "configured-passphrase"}),
            # Password authentication: the token the submission requires is not passed on.
            ({"authentication": "", "token": "unused", "remote_password": "secret-pw",
              "cookie": "  c1  "},
             {"KESTIL_SCP_PASS": "secret-pw", "KESTIL_SCP_COOKIE": "c1"}),
        ]
        for fields, expected in cases:
            with self.subTest(authentication=fields["authentication"]):
                conn, pid = self.hanging_child(**fields)
                try:
                    with open(f"/proc/{pid}/status") as f:
                        status = f.read()
                    uids = re.search(r"^Uid:\s+(\d+)", status, re.M).group(1)
                    gids = re.search(r"^Gid:\s+(\d+)", status, re.M).group(1)
                    self.assertEqual(int(uids), pwd.getpwnam("nobody").pw_uid)
                    self.assertEqual(int(gids), grp.getgrnam("nogroup").gr_gid)
                    self.assertEqual(self.environment(pid), expected)
                finally:
                    conn.close()  # the client goes away: the hanging child is stopped
                deadline = time.monotonic() + gateway.WAIT_SECONDS
                while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertFalse(os.path.exists(f"/proc/{pid}"), "the child was not reaped")


if __name__ == "__main__":
    unittest.main()


class ShutdownCutsTransfersTest(GatewayWithRemote):
    """The graceful timeout ends before the transfers do: the gateway stops them (their transfer
    clients killed, waited for and reaped) and exits as after any graceful shutdown."""
    PREFIX = "tolvane-dl-end-"
    ARGS = ("--graceful-timeout", "1s")

    def slow_download(self):
        return self.submit(remote_host="crawl.example", paths=[{"source": "/pub/big.bin"}])

    def start_downloads(self):
        """Downloads that take far longer than the graceful timeout; returns, for each, a call
        that waits for its end and gives the bytes of the body received."""
        ends = []
        for _ in range(3):
            s = socket.create_connection((self.served.address, self.served.port),
                                         timeout=gateway.WAIT_SECONDS)
            self.addCleanup(s.close)
            s.sendall(f"GET {DOWNLOAD}{self.slow_download()} HTTP/1.1\r\nHost: t\r\n\r\n"
                      .encode())
            self.assertIn(b"200 OK", s.recv(4096))
            ends.append(lambda s=s: len(serving.read_to_end(s)))
        return ends

    def test_transfers_running_at_the_deadline_are_stopped_and_the_exit_is_clean(self):
        ends = self.start_downloads()
        # A transfer is logged as initiated just before its client is started.
        deadline = time.monotonic() + gateway.WAIT_SECONDS
        while (len(gateway.children(self.served.proc.pid)) < len(ends)
               and time.monotonic() < deadline):
            time.sleep(0.05)
        self.assertEqual(len(gateway.children(self.served.proc.pid)), len(ends))

        rc, _, err = self.served.stop()
        self.assertEqual(rc, 0, err[-3000:])
        msgs = gateway.messages(err)
        self.assertIn("HTTP server Shutdown: context deadline exceeded", msgs)
        # Each transfer client was killed and waited for by the gateway before it exited.
        killed = [m for m in msgs if m.startswith("Caught Error in waiting for the trenk command")
                  and "signal: killed" in m]
        self.assertEqual(len(killed), len(ends), err[-3000:])
        for end in ends:  # every download was cut, none finished
            self.assertLess(end(), len(self.files["pub/big.bin"]))
        self.assertEqual(os.listdir(self.list_dir) if os.path.isdir(self.list_dir) else [], [])


class SecureShutdownCutsTransfersTest(ShutdownCutsTransfersTest):
    """The same over TLS: one download over HTTP/1.1, one over HTTP/2."""
    PREFIX = "tolvane-dl-end-tls-"

    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp(prefix="tolvane-dl-end-certs-")
        cls.OVERRIDES = serving.tls_overrides(cls.certs)
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.certs, ignore_errors=True)

    def start_downloads(self):
        url = f"https://{self.served.host}:{self.served.port}{DOWNLOAD}"
        ends = []
        for version in ("--http1.1", "--http2"):
            out = tempfile.NamedTemporaryFile(prefix="tolvane-dl-end-", delete=False)
            self.addCleanup(os.unlink, out.name)
            curl = subprocess.Popen(["curl", "-sk", version, "-o", out.name, "-w",
                                     "%{http_version} %{http_code}",
                                     url + self.slow_download()], stdout=subprocess.PIPE)
            self.addCleanup(curl.kill)
            ends.append(lambda curl=curl, out=out, version=version: self.curl_end(curl, out,
                                                                                  version))
        self.wait_log(r"(?s)(Initiating transfer.*){2}")
        return ends

    def curl_end(self, curl, out, version):
        stdout, _ = curl.communicate(timeout=gateway.WAIT_SECONDS)
        self.assertNotEqual(curl.returncode, 0)  # cut, not finished
        self.assertEqual(stdout.decode().split()[0], "2" if version == "--http2" else "1.1")
        return os.path.getsize(out.name)


class ResourceShortageTest(GatewayWithRemote):
    """A gateway out of descriptors answers a download with its own failure, not the client's."""
    PREFIX = "tolvane-dl-short-"

    def set_descriptor_limit(self, soft):
        pid = str(self.served.proc.pid)
        subprocess.run(["prlimit", "--pid", pid, f"--nofile={soft}:"], check=True,
                       capture_output=True, timeout=gateway.WAIT_SECONDS)

    def test_out_of_descriptors_is_a_server_failure_and_passes(self):
        pid = self.served.proc.pid
        limits = subprocess.run(["prlimit", "--pid", str(pid), "--nofile", "--raw",
                                 "--noheadings", "--output=SOFT"], check=True,
                                capture_output=True, text=True).stdout.split()[0]
        transfer_id = self.submit(paths=[{"source": "/pub/a.txt"}])
        # Room for the download's connection and little more: the transfer client's pipes (or
        # the account lookup before them) find no descriptor.
        self.set_descriptor_limit(gateway.open_descriptors(pid) + 2)
        self.addCleanup(self.set_descriptor_limit, limits)
        status, _, body = self.fetch(transfer_id)
        self.set_descriptor_limit(limits)
        self.assertEqual(status, 500, body)
        answer = json.loads(body)
        self.assertIn("Transfer could not start for lack of resources on the gateway",
                      answer["message"])
        # The gateway recovers once descriptors are free again.
        status, _, body = self.fetch(self.submit(paths=[{"source": "/pub/a.txt"}]))
        self.assertEqual((status, body), (200, self.files["pub/a.txt"]))

