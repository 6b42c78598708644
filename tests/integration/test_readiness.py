"""Readiness and stop notifications to a service manager: READY=1 once the listener accepts
connections, STOPPING=1 when a signal starts the drain, sent as datagrams to $NOTIFY_SOCKET."""

import os
import shutil
import signal
import socket
import tempfile
import time
import unittest

import gateway
import serving


class NotifySocket:
    """A private notification socket, as a service manager would hold it."""

    def __init__(self, directory):
        self.path = os.path.join(directory, "notify.sock")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)

    def receive(self, timeout=gateway.WAIT_SECONDS):
        self.sock.settimeout(timeout)
        return self.sock.recv(4096).decode()

    def pending(self):
        self.sock.setblocking(False)
        try:
            return self.sock.recv(4096).decode()
        except BlockingIOError:
            return None
        finally:
            self.sock.setblocking(True)

    def close(self):
        self.sock.close()


class ReadinessTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tolvane-notify-")
        self.notify = NotifySocket(self.tmp)
        self.port = gateway.free_port()
        self.inst = gateway.make_install(
            os.path.join(self.tmp, "gw"),
            overrides={"serverconfig.port": str(self.port),
                       "transferconfig.management_server_port": str(gateway.free_port())})

    def tearDown(self):
        self.notify.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_ready_only_once_accepting_and_stopping_on_sigterm(self):
        proc = gateway.start_background(self.inst, env={"NOTIFY_SOCKET": self.notify.path})
        try:
            message = self.notify.receive()
            # Told ready: the listener must take a request at once.
            with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                s.sendall(f"GET {serving.INFO} HTTP/1.1\r\nHost: x\r\n"
                          "Connection: close\r\n\r\n".encode())
                self.assertTrue(serving.read_to_end(s).startswith(b"HTTP/1.1 200 "))
            self.assertIn("READY=1", message.split("\n"))
            self.assertNotIn("STOPPING=1", message.split("\n"))
            self.assertIsNone(self.notify.pending())  # one readiness message, nothing else yet
            proc.send_signal(signal.SIGTERM)
            message = self.notify.receive()
            self.assertIn("STOPPING=1", message.split("\n"))
            code, _, _ = gateway.finish(proc)
            self.assertEqual(code, 0)
        finally:
            gateway.kill_quietly(proc)

    def test_no_readiness_when_the_listener_cannot_open(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", self.port))
            taken.listen()
            proc = gateway.start_background(self.inst, env={"NOTIFY_SOCKET": self.notify.path})
            try:
                code, _, _ = gateway.finish(proc)
                self.assertEqual(code, 1)
                self.assertIsNone(self.notify.pending())
            finally:
                gateway.kill_quietly(proc)


if __name__ == "__main__":
    unittest.main()
