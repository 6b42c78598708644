"""Uploads end to end over both WebSocket protocols, with the local transfer client storing what
it receives under its root: /v2/upload/ (transfer spec, file headers and binary data, progress
responses, close 1000) and /v1/upload/ (base64 slices acknowledged with "end upload")."""

import base64
import json
import os
import random
import re
import shutil
import tempfile
import time
import unittest

import gateway
import serving
import wsclient

V1 = serving.BASE + "/v1/upload/"
V2 = serving.BASE + "/v2/upload/"

KESTIL_CONF = """root={remote}
simulate.refuse.example=refuse-login
simulate.die.example=die-mid-file
simulate.fileerror.example=file-error
simulate.exit3.example=exit-3
simulate.silent.example=no-management
"""


def spec(paths, host="node1.example", destination="/in", **fields):
    s = {"direction": "send", "remote_host": host, "remote_user": "u",
         "authentication": "token", "token": "tok", "destination_root": destination,
         "create_dir": True, "paths": paths}
    s.update(fields)
    return {"transfer_spec": s}


class UploadGateway(unittest.TestCase):
    PREFIX = "tolvane-up-"
    OVERRIDES = {}

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix=cls.PREFIX)
        os.chmod(cls.tmp, 0o755)
        cls.remote = os.path.join(cls.tmp, "remote")
        os.makedirs(cls.remote)
        overrides = {
            "transferconfig.management_server_port": str(gateway.free_port()),
            "trenkconfig.run_as_user": "root",
            "trenkconfig.run_as_group": "root",
            "serverconfig.cors": '["http://allowed.example"]',
        }
        overrides.update(cls.OVERRIDES)
        overrides.update(cls.extra_overrides())
        cls.served = serving.start_serving(
            os.path.join(cls.tmp, "gw"), overrides=overrides, with_spec=False,
            kestil_conf=KESTIL_CONF.format(remote=cls.remote))

    @classmethod
    def extra_overrides(cls):
        return {}

    @classmethod
    def tearDownClass(cls):
        cls.served.kill()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    TLS = False

    def connect(self, path, origin=None):
        return wsclient.WebSocket(self.served.host, self.served.port, path, origin=origin,
                                  tls=self.TLS)

    def log(self):
        return gateway.stderr_so_far(self.served.proc)

    def wait_log(self, pattern, timeout=gateway.WAIT_SECONDS):
        if not gateway.wait_for_log(self.served.proc, pattern, timeout):
            self.fail(f"no log line matching {pattern!r}; the log ends with:\n{self.log()[-3000:]}")

    def received(self, *parts):
        with open(os.path.join(self.remote, *parts), "rb") as f:
            return f.read()

    def wait_no_children(self):
        deadline = time.monotonic() + gateway.WAIT_SECONDS
        while time.monotonic() < deadline:
            if not gateway.children(self.served.proc.pid):
                return
            time.sleep(0.05)
        self.fail("transfer clients left running: %s" % gateway.children(self.served.proc.pid))


class HeaderProtocolTest(UploadGateway):
    def upload(self, ws, files, fragment=None):
        for name, data in files:
            ws.send_text(json.dumps({"file_header": {"name": name, "size": len(data)}}))
            if data:
                ws.send_binary(data, fragment=fragment)

    def responses_until_end(self, ws):
        """Every response up to and including the completion or an error."""
        out = []
        while True:
            r = json.loads(ws.receive_text())
            out.append(r)
            if r["message_code"] == "ERR" or r["message_type"] == "TRANSFER_COMPLETE":
                return out

    def test_files_arrive_byte_exact_with_progress_then_close_1000(self):
        rnd = random.Random(3)
        cases = [
            ("one", [("a.bin", bytes(rnd.getrandbits(8) for _ in range(200_000)))], None),
            ("several and empty", [("x.txt", b"x\n"), ("e.txt", b""), ("y.bin", b"y" * 70_000)],
             None),
            # A whole file as one message in many frames, as a browser's ws.send(file) may do.
            ("fragmented", [("f.bin", os.urandom(300_000))], 50_000),
        ]
        for label, files, fragment in cases:
            with self.subTest(label):
                dest = "/v2-" + label.replace(" ", "-")
                ws = self.connect(V2)
                ws.send_text(json.dumps(spec([{"source": n, "file_size": len(d)}
                                              for n, d in files], destination=dest)))
                self.upload(ws, files, fragment)
                responses = self.responses_until_end(ws)
                types = [r["message_type"] for r in responses]
                self.assertEqual(types[0], "TRANSFER_SPEC_SUCCESS")
                self.assertEqual(types[-1], "TRANSFER_COMPLETE")
                done = [r["message"]["file_name"] for r in responses
                        if r["message_type"] == "TRANSFER_FILE_SUCCESS"]
                self.assertEqual(sorted(done), sorted(n for n, _ in files))
                transfer_id = responses[0]["message"]["transfer_id"]
                self.assertTrue(transfer_id)
                for r in responses:
                    self.assertEqual(r["description"], "")
                    if r["message_type"] == "TRANSFER_STATS":
                        self.assertEqual(r["message"]["transfer_id"], transfer_id)
                # The session ends when the client says anything more.
                ws.send_text("{}")
                with self.assertRaises(wsclient.Closed) as closed:
                    ws.receive()
                self.assertEqual(closed.exception.code, 1000)
                ws.close()
                for name, data in files:
                    self.assertEqual(self.received(dest.lstrip("/"), name), data)
        self.wait_no_children()

    def test_failures_end_with_an_err_response_and_close_1000(self):
        cases = [
            ("not json", ["nonsense"], "TRANSFER_ERR",
             "Code: INTERNAL_ERROR. Message: An error occured in service request. Message : "
             "(Invalid Data received - Text Message can be either Transfer Spec or Slice Upload), "
             "Error Type : (TRANSFER_ERR)"),
            ("second spec", [json.dumps(spec([{"source": "a"}])),
                             json.dumps(spec([{"source": "a"}]))], "TRANSFER_ERR",
             "Code: INTERNAL_ERROR. Message: An error occured in service request. Message : "
             "(Duplicate transfer spec received), Error Type : (TRANSFER_SPEC_ERR)"),
            ("header before spec", [json.dumps({"file_header": {"name": "a", "size": 1}})],
             "TRANSFER_ERR",
             "Code: INTERNAL_ERROR. Message: An error occured in service request. Operation : "
             "Internal Server Error. Uncaught Exception. Refer gateway logs for further "
             "information. Contact Support., Error Type : INTERNAL_ERROR"),
            ("refused login", [json.dumps(spec([{"source": "a"}], host="refuse.example"))],
             "TRANSFER_ERR", None),
            ("host not authorised", [json.dumps(spec([{"source": "a"}], host="evil.test"))],
             "TRANSFER_ERR",
             "Code: INTERNAL_ERROR. Message: An error occured in service request. Message : "
             "(Invalid Transfer Spec received - invalid remote host), Error Type : "
             "(TRANSFER_SPEC_ERR)"),
            ("file error", [json.dumps(spec([{"source": "a", "file_size": 1}],
                                            host="fileerror.example", destination="/fe")),
                            json.dumps({"file_header": {"name": "a", "size": 1}})],
             "TRANSFER_FILE_ERR", None),
        ]
        for label, messages, message_type, description in cases:
            with self.subTest(label):
                ws = self.connect(V2)
                for m in messages:
                    ws.send_text(m)
                if label == "file error":
                    ws.send_binary(b"z")
                r = None
                while True:
                    r = json.loads(ws.receive_text())
                    if r["message_code"] == "ERR":
                        break
                self.assertEqual(r["message_type"], message_type)
                if description is not None:
                    self.assertEqual(r["message"]["description"], description)
                    self.assertEqual(r["message"]["session_id"], "")
                ws.send_text("{}")
                try:
                    ws.receive()
                    self.fail("no close frame")
                except wsclient.Closed as closed:
                    self.assertEqual(closed.code, 1000)
                except ConnectionError:
                    pass  # the controller had ended: the close may race the hang-up
                ws.close()
        self.wait_no_children()

    def test_client_cut_mid_file_leaves_nothing_running(self):
        ws = self.connect(V2)
        ws.send_text(json.dumps(spec([{"source": "cut.bin", "file_size": 1 << 20}],
                                     destination="/cut")))
        ws.send_text(json.dumps({"file_header": {"name": "cut.bin", "size": 1 << 20}}))
        ws.send_binary(os.urandom(100_000))
        self.wait_log(r"New File received cut\.bin")
        ws.abort()
        self.wait_log(r"Error in reading message from connection")
        self.wait_no_children()

    def test_text_message_over_the_bound_ends_with_1009(self):
        ws = self.connect(V2)
        ws.send_text(json.dumps({"pad": "x" * 5000}))
        r = json.loads(ws.receive_text())
        self.assertEqual(r["message_code"], "ERR")
        with self.assertRaises(wsclient.Closed) as closed:
            ws.send_text("{}")
            ws.receive()
        self.assertEqual(closed.exception.code, 1009)
        ws.close()

    OVERRIDES = {"serverconfig.max_message_size": "4096",
                 "transferconfig.authorized_olvo_nodes": r'["\\.example$"]'}


class SliceProtocolTest(UploadGateway):
    OVERRIDES = {"trenkconfig.send_stdio_tar_total_bytes_and_files": "true",
                 "serverconfig.inbound_data_timeout": "5"}

    def slices(self, name, data, size=64 * 1024):
        chunks = [data[i:i + size] for i in range(0, len(data), size)] or [b""]
        for i, chunk in enumerate(chunks):
            yield json.dumps({"slice_upload": {
                "name": name, "type": "application/octet-stream", "size": len(data),
                "data": base64.b64encode(chunk).decode(), "slice": i,
                "total_slices": len(chunks)}})

    def test_slices_are_acknowledged_and_arrive_byte_exact(self):
        files = [("a.bin", os.urandom(150_000)), ("b.txt", b"bee\n"), ("empty", b"")]
        ws = self.connect(V1)
        ws.send_text(json.dumps(spec([{"source": n, "file_size": len(d)} for n, d in files],
                                     destination="/v1")))
        self.assertEqual(ws.receive_text(), "end upload")
        for name, data in files:
            for i, message in enumerate(self.slices(name, data)):
                # The frame type is not looked at: every other slice goes as a binary message.
                if i % 2:
                    ws.send_binary(message.encode())
                else:
                    ws.send_text(message)
                self.assertEqual(ws.receive_text(), "end upload")
        # The session closes once every file had its last slice and the client has ended.
        with self.assertRaises((wsclient.Closed, ConnectionError)):
            ws.receive()
        ws.close()
        for name, data in files:
            self.assertEqual(self.received("v1", name), data)
        self.wait_no_children()

    def test_failures_answer_an_api_response_and_close(self):
        cases = [
            ("neither", ['{"other": 1}'], 400, "TRANSFER_SPEC_ERR"),
            ("not json", ["nonsense"], 400, "TRANSFER_SPEC_ERR"),
            ("second spec", [json.dumps(spec([{"source": "a"}])),
                             json.dumps(spec([{"source": "a"}]))], 400, "TRANSFER_SPEC_ERR"),
            ("slice first", [next(self.slices("a", b"abc"))], 500, "INTERNAL_ERROR"),
            ("bad base64", [json.dumps(spec([{"source": "a"}])),
                            json.dumps({"slice_upload": {"name": "a", "size": 3, "data": "@@@",
                                                         "slice": 0, "total_slices": 1}})],
             500, "String to Bytes"),
        ]
        for label, messages, status, message_type in cases:
            with self.subTest(label):
                ws = self.connect(V1)
                answer = None
                for m in messages:
                    ws.send_text(m)
                    text = ws.receive_text()
                    if text != "end upload":
                        answer = json.loads(text)
                self.assertIsNotNone(answer)
                self.assertEqual(list(answer), ["http_status_code", "message_code",
                                                "message_type", "message"])
                self.assertEqual(answer["http_status_code"], status)
                self.assertEqual(answer["message_code"], "ERR")
                self.assertEqual(answer["message_type"], message_type)
                with self.assertRaises((wsclient.Closed, ConnectionError)):
                    ws.receive()
                ws.close()
        self.wait_no_children()

    def test_silent_client_is_dropped_at_the_inbound_timeout(self):
        ws = self.connect(V1)
        ws.send_text(json.dumps(spec([{"source": "never"}], destination="/quiet")))
        self.assertEqual(ws.receive_text(), "end upload")
        with self.assertRaises((wsclient.Closed, ConnectionError)):
            ws.receive()  # about five seconds later
        self.wait_log(r"Error in reading message from connection\. Message Type -1")
        self.wait_no_children()


class UpgradeTest(UploadGateway):
    def test_origin_rule_and_bad_upgrades(self):
        for path in (V1, V2):
            with self.subTest(path=path):
                ws = self.connect(path, origin="http://allowed.example")
                ws.close()
                with self.assertRaises(wsclient.HandshakeRefused) as refused:
                    self.connect(path, origin="http://evil.example")
                self.assertEqual(refused.exception.status, 403)
                status, _, _ = self.served.request("GET", path)
                self.assertEqual(status, 400)
        self.wait_log(r"Error in upgrading http request to websocket connection, error message")


class ShutdownTest(UploadGateway):
    """WebSockets do not hold the drain at the end of the process, but their transfer clients are
    stopped (their input closed) and waited for before the gateway exits."""
    PREFIX = "tolvane-up-end-"

    def test_process_end_stops_the_uploads_transfer_clients(self):
        header = self.connect(V2)
        header.send_text(json.dumps(spec([{"source": "h.bin", "file_size": 1 << 20}],
                                         destination="/end")))
        header.send_text(json.dumps({"file_header": {"name": "h.bin", "size": 1 << 20}}))
        header.send_binary(os.urandom(50_000))
        slices = self.connect(V1)
        slices.send_text(json.dumps(spec([{"source": "s.bin", "file_size": 1 << 20}],
                                         destination="/end")))
        self.assertEqual(slices.receive_text(), "end upload")
        slices.send_text(json.dumps({"slice_upload": {
            "name": "s.bin", "size": 1 << 20, "slice": 0, "total_slices": 2,
            "data": base64.b64encode(os.urandom(1000)).decode()}}))
        self.assertEqual(slices.receive_text(), "end upload")
        self.wait_log(r"New File received h\.bin")
        self.assertEqual(len(gateway.children(self.served.proc.pid)), 2)

        self.served.proc.terminate()
        self.served.proc.wait(timeout=gateway.WAIT_SECONDS)
        log = self.log()
        # Each transfer client saw its input end inside the file: it was stopped by the gateway,
        # whose log carries its diagnostics, not killed when the gateway died.
        for name in ("h.bin", "s.bin"):
            self.assertRegex(log, r"input ended inside " + re.escape(name))
        # Both connections end (after what progress the header protocol had sent).
        for ws in (header, slices):
            with self.assertRaises((wsclient.Closed, ConnectionError)):
                for _ in range(100):
                    ws.receive()
            ws.close()


class SecureUploadTest(UploadGateway):
    """wss:// on the TLS listener, whose ALPN still offers http/1.1 beside h2."""
    TLS = True

    @classmethod
    def extra_overrides(cls):
        certs = os.path.join(cls.tmp, "certs")
        os.makedirs(certs)
        return serving.tls_overrides(certs)

    def test_both_protocols_over_tls(self):
        data = os.urandom(1 << 20)
        ws = self.connect(V2)
        ws.send_text(json.dumps(spec([{"source": "s.bin", "file_size": len(data)}],
                                     destination="/tls2")))
        ws.send_text(json.dumps({"file_header": {"name": "s.bin", "size": len(data)}}))
        ws.send_binary(data, fragment=100_000)
        while True:
            r = json.loads(ws.receive_text())
            if r["message_code"] == "ERR" or r["message_type"] == "TRANSFER_COMPLETE":
                break
        self.assertEqual(r["message_type"], "TRANSFER_COMPLETE")
        ws.send_text("{}")
        with self.assertRaises(wsclient.Closed) as closed:
            ws.receive()
        self.assertEqual(closed.exception.code, 1000)
        ws.close()
        self.assertEqual(self.received("tls2", "s.bin"), data)

        ws = self.connect(V1)
        ws.send_text(json.dumps(spec([{"source": "t.txt", "file_size": 5}], destination="/tls1")))
        self.assertEqual(ws.receive_text(), "end upload")
        ws.send_text(json.dumps({"slice_upload": {"name": "t.txt", "size": 5, "data":
                                                  base64.b64encode(b"hello").decode(),
                                                  "slice": 0, "total_slices": 1}}))
        self.assertEqual(ws.receive_text(), "end upload")
        with self.assertRaises((wsclient.Closed, ConnectionError)):
            ws.receive()
        ws.close()
        self.assertEqual(self.received("tls1", "t.txt"), b"hello")
        self.wait_no_children()


if __name__ == "__main__":
    unittest.main()
