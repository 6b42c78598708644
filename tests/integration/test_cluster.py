"""Several gateways sharing their transfer specs in a real Redis (Debian's redis-server), alone
and behind a real haproxy: a download submitted through one is served by any other, once."""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import gateway
import serving
import test_download

SUBMIT = serving.BASE + "/v1/download"
DOWNLOAD = serving.BASE + "/v1/download/"
INFO = serving.BASE + "/v1/info"
PASSWORD = "Redis-Pa55word-7"
SECRET_KEY = "5e" * 32
PREFIX = "cluster-test:"


def wait_accepting(port, timeout=gateway.WAIT_SECONDS):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class RedisServer:
    """A private redis-server on a loopback port, with a password and no persistence."""

    def __init__(self):
        self.port = gateway.free_port()
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(
            ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--requirepass", PASSWORD, "--loglevel", "warning"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_accepting(self.port):
            self.stop()
            raise RuntimeError("redis-server did not start")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def command(self, *words):
        """Logs in, runs one command and returns its answer: bytes for a simple or bulk
        string, None for nil."""
        def encode(*parts):
            parts = [p if isinstance(p, bytes) else p.encode() for p in parts]
            return b"*%d\r\n" % len(parts) + b"".join(b"$%d\r\n%s\r\n" % (len(p), p)
                                                      for p in parts)

        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(encode("AUTH", PASSWORD) + encode(*words))
            reader = s.makefile("rb")
            if reader.readline() != b"+OK\r\n":
                raise RuntimeError("redis-server refused the password")
            line = reader.readline()
            if line.startswith(b"$"):
                length = int(line[1:])
                return None if length < 0 else reader.read(length + 2)[:-2]
            if line.startswith(b"-"):
                raise RuntimeError(line.decode().strip())
            return line[1:].rstrip(b"\r\n")


class ClusterBase(unittest.TestCase):
    """Three gateways on one Redis, serving the same remote folder."""

    COUNT = 3

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tolvane-cluster-")
        os.chmod(cls.tmp, 0o755)
        cls.remote = os.path.join(cls.tmp, "remote")
        cls.files = test_download.make_remote(cls.remote)
        cls.redis = RedisServer()
        cls.redis.start()
        cls.gateways = []
        try:
            for i in range(cls.COUNT):
                cls.gateways.append(cls.start_gateway(i))
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start_gateway(cls, i):
        overrides = {
            "transferconfig.management_server_port": str(gateway.free_port()),
            "trenkconfig.run_as_user": "root",
            "trenkconfig.run_as_group": "root",
            "transferconfig.store": "redis",
            "transferconfig.redis_url": f"redis://:{PASSWORD}@127.0.0.1:{cls.redis.port}/0",
            "transferconfig.redis_secret_key": SECRET_KEY,
            "transferconfig.redis_key_prefix": PREFIX,
            "transferconfig.redis_command_timeout": "1000",
        }
        return serving.start_serving(
            os.path.join(cls.tmp, f"gw{i}"), overrides=overrides, with_spec=False,
            kestil_conf=test_download.KESTIL_CONF.format(remote=cls.remote))

    @classmethod
    def tearDownClass(cls):
        try:
            # Gracefully: the store's connections go while the gateway's I/O still runs.
            for g in getattr(cls, "gateways", []):
                if g.alive():
                    g.stop()
        finally:
            for g in getattr(cls, "gateways", []):
                g.kill()
            cls.redis.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @staticmethod
    def post_spec(served, source="/pub/a.txt"):
        spec = {"direction": "recv", "remote_host": "node1.example", "remote_user": "u",
                "authentication": "token", "token": "tok-secret-value",
                "paths": [{"source": source}]}
        status, _, body = served.request("POST", SUBMIT, {"Content-Type": "application/json"},
                                         json.dumps({"transfer_spec": spec}).encode())
        return status, body

    def submit(self, served, source="/pub/a.txt", expect=200):
        status, body = self.post_spec(served, source)
        self.assertEqual(status, expect, body)
        return json.loads(body)["transfer_spec_id"] if status == 200 else json.loads(body)


class Cluster(ClusterBase):
    """Submissions and downloads on the gateways themselves."""

    def test_submitted_on_one_served_once_by_another(self):
        a, b, c = self.gateways
        transfer_id = self.submit(a, "/pub/big.bin")
        status, _, body = b.request("GET", DOWNLOAD + transfer_id)
        self.assertEqual(status, 200)
        self.assertEqual(body, self.files["pub/big.bin"])
        for other in (a, c, b):
            status, _, body = other.request("GET", DOWNLOAD + transfer_id)
            self.assertEqual(status, 404, body)
            self.assertEqual(json.loads(body)["message_type"], "TRANSFER_SPEC_ERR")

    def test_fifty_clients_racing_for_one_id_get_one_download(self):
        transfer_id = self.submit(self.gateways[0], "/pub/d/b.bin")
        results = []
        lock = threading.Lock()
        start = threading.Barrier(50)

        def fetch(served):
            start.wait()
            status, _, body = served.request("GET", DOWNLOAD + transfer_id)
            with lock:
                results.append((status, body))

        threads = [threading.Thread(target=fetch, args=(self.gateways[i % 3],)) for i in range(50)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        served = [body for status, body in results if status == 200]
        self.assertEqual(len(served), 1, sorted(status for status, _ in results))
        self.assertEqual(served[0], self.files["pub/d/b.bin"])
        self.assertEqual(sorted(status for status, _ in results), [200] + [404] * 49)

    def test_a_value_that_is_not_a_spec_is_a_clear_error(self):
        for value in (b"{not json", b'{"remote_host":5}', b'{"token":"in the clear"}'):
            with self.subTest(value=value):
                self.assertEqual(self.redis.command("SET", PREFIX + "bad", value), b"OK")
                status, _, body = self.gateways[1].request("GET", DOWNLOAD + "bad")
                self.assertEqual(status, 500, body)
                answer = json.loads(body)
                self.assertEqual(answer["message_type"], "TRANSFER_SPEC_ERR")
                self.assertIn("Invalid Transfer Spec found in the transfer spec store",
                              answer["message"])
                self.assertTrue(self.gateways[1].alive())

    def test_specs_are_stored_sealed_and_the_password_is_never_logged(self):
        transfer_id = self.submit(self.gateways[2])
        value = self.redis.command("GET", PREFIX + transfer_id)
        self.assertIn(b'"remote_host":"node1.example"', value)
        self.assertNotIn(b"tok-secret-value", value)
        self.assertEqual(self.gateways[0].request("GET", DOWNLOAD + transfer_id)[0], 200)
        for g in self.gateways:
            log = gateway.stderr_so_far(g.proc)
            self.assertIn("Transfer spec store: Redis at redis://:****@127.0.0.1:", log)
            self.assertNotIn(PASSWORD, log)
            self.assertNotIn(SECRET_KEY, log)

    def test_z_redis_down_answers_503_and_the_gateways_recover_by_themselves(self):
        # Last of the class (the name): it restarts Redis, which empties it.
        a, b, _ = self.gateways
        kept = self.submit(a)
        self.redis.stop()
        try:
            answer = self.submit(a, expect=503)  # an ErrorResponse
            self.assertEqual(answer["code"], "ERR")
            self.assertEqual(answer["message"], "STORE_UNAVAILABLE")
            self.assertIn("Operation : Transfer spec store (Redis at redis://:****@127.0.0.1:",
                          answer["description"])
            status, _, body = b.request("GET", DOWNLOAD + kept)  # an APIResponse
            self.assertEqual(status, 503, body)
            self.assertEqual(json.loads(body)["message_type"], "STORE_UNAVAILABLE")
            self.assertEqual(json.loads(body)["http_status_code"], 503)
            # What does not need the store goes on.
            self.assertEqual(a.request("GET", INFO)[0], 200)
        finally:
            self.redis.start()
        deadline = time.monotonic() + gateway.WAIT_SECONDS
        while True:
            status, body = self.post_spec(a)
            if status == 200 or time.monotonic() > deadline:
                break
            self.assertEqual(status, 503, body)
            time.sleep(0.2)
        self.assertEqual(status, 200, body)
        transfer_id = json.loads(body)["transfer_spec_id"]
        # Each gateway comes back on its own: b may still rest after its own failure (a 503 it
        # answers then has not touched the store).
        while True:
            status, _, body = b.request("GET", DOWNLOAD + transfer_id)
            if status != 503 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual((status, body), (200, self.files["pub/a.txt"]))
        for g in (a, b):
            self.assertTrue(gateway.wait_for_log(g.proc, r"Redis at \S+ answers again"),
                            gateway.stderr_so_far(g.proc)[-2000:])


class RedisAbsentAtStart(unittest.TestCase):
    """A gateway whose Redis is not there yet starts, serves what needs no store, says why the
    rest fails, and stops cleanly."""

    def test_starts_warns_and_answers_503(self):
        tmp = tempfile.mkdtemp(prefix="tolvane-noredis-")
        try:
            port = gateway.free_port()  # nothing listens there
            served = serving.start_serving(os.path.join(tmp, "gw"), overrides={
                "transferconfig.store": "redis",
                "transferconfig.redis_url": f"redis://:{PASSWORD}@127.0.0.1:{port}/0",
                "transferconfig.redis_secret_key": SECRET_KEY,
            })
            try:
                self.assertTrue(gateway.wait_for_log(
                    served.proc, r"cannot reach Redis at redis://:\*\*\*\*@127\.0\.0\.1:"
                    + str(port) + r"/0: Connection refused; commands fail at once"),
                    gateway.stderr_so_far(served.proc)[-2000:])
                self.assertEqual(served.request("GET", INFO)[0], 200)
                status, body = ClusterBase.post_spec(served)
                self.assertEqual(status, 503, body)
                self.assertNotIn(PASSWORD, gateway.stderr_so_far(served.proc))
                # A graceful stop while the client still waits to reach Redis.
                rc, _, err = served.stop()
                self.assertEqual(rc, 0, err[-2000:])
            finally:
                served.kill()
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


HAPROXY_CONF = """global
  maxconn 2000
defaults
  mode http
  timeout connect 2s
  timeout client 60s
  timeout server 60s
  retries 3
  option redispatch
frontend gateways
  bind 127.0.0.1:{port}
  default_backend gateways
backend gateways
  balance roundrobin
  option httpchk GET {info}
{servers}
"""


class BehindHaproxy(ClusterBase):
    """The same three gateways behind haproxy (round robin, health check on the info path)."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.port = gateway.free_port()
        servers = "\n".join(f"  server g{i} 127.0.0.1:{g.port} check inter 300ms fall 1 rise 1"
                            for i, g in enumerate(cls.gateways))
        path = os.path.join(cls.tmp, "haproxy.cfg")
        with open(path, "w") as f:
            f.write(HAPROXY_CONF.format(port=cls.port, info=INFO, servers=servers))
        cls.haproxy = subprocess.Popen(["haproxy", "-f", path, "-db"], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE)
        if not wait_accepting(cls.port):
            cls.tearDownClass()
            raise RuntimeError("haproxy did not start")
        cls.balancer = serving.Served(None, cls.haproxy, "http", "127.0.0.1", cls.port)

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "haproxy", None) and cls.haproxy.poll() is None:
            cls.haproxy.kill()
            cls.haproxy.wait()
        super().tearDownClass()

    def served_downloads(self):
        return [gateway.stderr_so_far(g.proc).count("Initiating transfer") for g in self.gateways]

    def test_downloads_through_the_balancer_spread_over_every_gateway(self):
        before = self.served_downloads()
        for i in range(300):
            transfer_id = self.submit(self.balancer)
            status, _, body = self.balancer.request("GET", DOWNLOAD + transfer_id)
            self.assertEqual((status, body), (200, self.files["pub/a.txt"]), i)
        spread = [after - was for after, was in zip(self.served_downloads(), before)]
        self.assertEqual(sum(spread), 300)
        self.assertTrue(all(n > 0 for n in spread), spread)

    def test_zz_a_gateway_killed_midway_loses_no_submitted_spec(self):
        # After the other tests of the class: one gateway is gone for good.
        ids = [self.submit(self.balancer) for _ in range(60)]
        self.gateways[1].proc.send_signal(signal.SIGKILL)
        self.gateways[1].proc.wait()
        for transfer_id in ids:
            status, _, body = self.balancer.request("GET", DOWNLOAD + transfer_id)
            self.assertEqual((status, body), (200, self.files["pub/a.txt"]), transfer_id)


if __name__ == "__main__":
    unittest.main()
