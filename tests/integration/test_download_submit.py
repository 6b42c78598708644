"""The download submission endpoint (POST /kestil/tolvane/v1/download) against the real binary:
its success answers and every failure answer, byte for byte, with the logging of failures."""

import json
import re
import shutil
import tempfile
import time
import unittest

import gateway
import serving

PATH = serving.BASE + "/v1/download"
JSON = {"Content-Type": "application/json"}
UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
STORE_INIT = "Initializing TransferSpec Store"

BAD_SPEC = (b'{"code":"ERR","description":"An error occured in service request. Message : '
            b'(Invalid Transfer Spec received.), Error Type : (TRANSFER_SPEC_ERR)",'
            b'"message":"TRANSFER_SPEC_ERR"}\n')
BAD_HOST = (b'{"code":"ERR","description":"An error occured in service request. Message : '
            b'(Invalid Transfer Spec received - invalid remote host), Error Type : '
            b'(TRANSFER_SPEC_ERR)","message":"TRANSFER_SPEC_ERR"}\n')


def spec(**fields):
    """A download transfer spec that passes validation, with fields added or replaced."""
    value = {"direction": "recv", "paths": [{"source": "/pub/a.txt"}], "remote_host": "node1",
             "token": "tok"}
    value.update(fields)
    return value


def body(value):
    return json.dumps({"transfer_spec": value}).encode()


def error(code, message):
    return json.dumps({"code": code, "message": message}, separators=(",", ":")).encode()


def required(name):
    return error(602, f"{name} in body is required")


class Submission(unittest.TestCase):
    """Shared set-up: one gateway authorising only the nodes node1 and good.example."""

    NODES = '["^node1$", "(", "^good\\\\.example$"]'

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tolvane-it-")
        cls.served = serving.start_serving(
            cls.root, overrides={"transferconfig.authorized_olvo_nodes": cls.NODES})

    @classmethod
    def tearDownClass(cls):
        cls.served.kill()
        shutil.rmtree(cls.root, ignore_errors=True)

    def post(self, data, headers=JSON):
        return self.served.request("POST", PATH, headers=headers, body=data)

    def submit(self, value, headers=None):
        status, resp_headers, data = self.post(body(value), {**JSON, **(headers or {})})
        self.assertEqual(status, 200, data)
        self.assertEqual(resp_headers["Content-Type"], "application/json")
        self.assertTrue(data.endswith(b"}\n"), data)
        answer = json.loads(data)
        self.assertEqual(list(answer), ["transfer_spec_id", "url"])
        return answer

    def test_one_path(self):
        host = f"127.0.0.1:{self.served.port}"
        answer = self.submit(spec())
        self.assertRegex(answer["transfer_spec_id"], "^" + UUID + "$")
        self.assertEqual(answer["url"],
                         f"http://{host}/kestil/tolvane/v1/download/{answer['transfer_spec_id']}")

    def test_several_paths_get_their_own_identifiers(self):
        paths = [{"source": "/pub/a.txt"}, {"source": "/pub/d/b.bin", "destination": "x"}]
        ids = {self.submit(spec(paths=paths))["transfer_spec_id"] for _ in range(3)}
        self.assertEqual(len(ids), 3)
        for i in ids:
            self.assertRegex(i, "^" + UUID + "$")

    def test_empty_direction_and_paths_pass(self):
        self.submit(spec(direction="", paths=[], token=""))

    def test_url_repeats_the_host_header_and_ignores_forwarding(self):
        answer = self.submit(spec(), {"Host": "Gateway.Example:8443",
                                      "X-Forwarded-Proto": "https",
                                      "X-Forwarded-Host": "other.example"})
        self.assertEqual(answer["url"], "http://Gateway.Example:8443/kestil/tolvane/v1/download/"
                         + answer["transfer_spec_id"])

    def test_client_identifier_in_the_tags(self):
        value = spec(tags={"kestil": {"xfer_id": "my transfer/1"}, "app": [1, 2]},
                     id="replaced")
        answer = self.submit(value)
        self.assertEqual(answer["transfer_spec_id"], "my transfer/1")
        self.assertTrue(answer["url"].endswith("/kestil/tolvane/v1/download/my transfer/1"))
        # Tags that do not name the transfer get a fresh identifier.
        for tags in ({"kestil": {"xfer_id": ""}}, {"kestil": "x"}, "text", {"Kestil": {"xfer_id": "a"}}):
            self.assertRegex(self.submit(spec(tags=tags))["transfer_spec_id"], "^" + UUID + "$")

    def test_additional_properties_reach_the_record(self):
        # The remote host checked is the record's: a later additional key of another letter
        # case replaces the declared one on the way into the record.
        self.submit(spec(remote_host="bad.example", Remote_Host="good.example"))
        status, _, data = self.post(body(spec(remote_host="good.example",
                                              REMOTE_HOST="bad.example")))
        self.assertEqual((status, data), (400, BAD_HOST))
        # Fields reached through additional properties are read with their types.
        self.submit(spec(remote_user="u", zorv_port=33001, ssh_port=22, create_dir=True,
                         target_rate_kbps=1000, cookie="c", download_name="dl",
                         zip_required=True, unknown={"deep": [None]}))
        for extra in ({"zorv_port": "33001"}, {"ssh_port": 1.5}, {"target_rate_kbps": 1e21},
                      {"zip_required": "yes"}, {"remote_user": 7}, {"timestamp": "now"}):
            with self.subTest(extra=extra):
                status, _, data = self.post(body(spec(**extra)))
                self.assertEqual((status, data), (400, BAD_SPEC))

    def test_token_under_another_letter_case(self):
        value = spec()
        del value["token"]
        value["Token"] = "t"
        self.submit(value)

    def test_failures(self):
        ok = body(spec())
        long_body = b'{"transfer_spec":' + b'[' * 5000 + b']' * 5000 + b'}'
        cases = [
            ("body without Content-Type", {}, ok, 415,
             error(415, 'unsupported media type "application/octet-stream", only '
                        '[application/json] are allowed')),
            ("body of another media type", {"Content-Type": "text/plain; charset=utf-8"}, ok, 415,
             error(415, 'unsupported media type "text/plain", only [application/json] are '
                        'allowed')),
            ("Content-Type that is no media type", {"Content-Type": "json"}, ok, 400,
             error(400, 'parsing Content-Type header from "json" failed, because expected a '
                        'slash after the media type')),
            ("no body, Accept excludes JSON", {"Accept": "text/html"}, None, 406,
             error(406, "unsupported media type requested, only [application/json] are "
                        "available")),
            ("no body", JSON, None, 422, required("transferSpec")),
            ("a body of white space", JSON, b" \n\t ", 422, required("transferSpec")),
            ("not JSON", JSON, b'{"transfer_spec": {', 400, None),
            ("nested too deep", JSON, long_body, 400, None),
            ("JSON other than an object", JSON, b"[1]", 400,
             error(400, 'parsing transferSpec body from "" failed, because json: cannot '
                        'unmarshal array into the request body object')),
            ("a declared field of the wrong type", JSON, body(spec(token=5)), 400,
             error(400, 'parsing transferSpec body from "" failed, because json: cannot '
                        'unmarshal number into field DownloadTransferSpec.token of type '
                        'string')),
            ("a path item of the wrong type", JSON, body(spec(paths=["a"])), 400, None),
            ("an additional number beyond the double range", JSON,
             body(spec(tags=0)).replace(b'"tags": 0', b'"tags": 1e400'), 400, None),
            ("transfer_spec missing", JSON, b'{"transferSpec": {}}', 422,
             required("transfer_spec.transfer_spec")),
            ("transfer_spec null", JSON, b'{"transfer_spec": null}', 422,
             required("transfer_spec.transfer_spec")),
            ("direction and token missing", JSON, body({"paths": [], "remote_host": "h"}), 422,
             required("direction")),
            ("direction null", JSON, body(spec(direction=None)), 422, required("direction")),
            ("paths missing", JSON, body({"direction": "d", "remote_host": "h", "token": "t"}),
             422, required("paths")),
            ("a path without source", JSON,
             body(spec(paths=[None, {"source": "a"}, {"destination": "b"}], remote_host=None)),
             422, required("source")),
            ("remote_host missing", JSON, body({"direction": "d", "paths": [], "token": "t"}),
             422, required("remote_host")),
            ("token null", JSON, body(spec(token=None)), 422, required("token")),
            ("remote host not authorised", JSON, body(spec(remote_host="xnode1")), 400, BAD_HOST),
            ("conversion failed", JSON, body(spec(zorv_port="33001")), 400, BAD_SPEC),
        ]
        for what, headers, data, status, answer in cases:
            with self.subTest(what):
                got_status, got_headers, got = self.post(data, headers)
                self.assertEqual(got_status, status, got)
                self.assertEqual(got_headers["Content-Type"], "application/json")
                if answer is None:
                    self.assertTrue(got.startswith(
                        b'{"code":400,"message":"parsing transferSpec body from \\"\\" failed, '
                        b'because '), got)
                    self.assertFalse(got.endswith(b"\n"))
                else:
                    self.assertEqual(got, answer)
        self.assertTrue(self.served.alive())

    def test_body_above_the_limit(self):
        head = (f"POST {PATH} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                f"Content-Length: {2 * 1024 * 1024 + 1}\r\nConnection: close\r\n\r\n")
        status, _, data = serving.split_response(self.served.raw(head.encode() + b"{"))
        self.assertEqual(status, 413)
        self.assertEqual(data, error(413, f"request body is larger than {2 * 1024 * 1024} bytes"))

    def test_failures_are_logged_without_secrets(self):
        secrets = {"token": "tok-S1", "remote_password": "pw-S2",
                   "Content_Protection_Passphrase": "cp-S3"}
        before = len(gateway.stderr_so_far(self.served.proc))
        status, _, _ = self.post(body(spec(remote_host="nowhere", **secrets)))
        self.assertEqual(status, 400)
        status, _, _ = self.post(body(spec(zorv_port=True, **secrets)))
        self.assertEqual(status, 400)
        # The answer can reach us before its log line has been read from the gateway's output,
        # and so can an earlier test's: ours are the first with the remote host's complaint and
        # the one after it.
        deadline = time.monotonic() + gateway.WAIT_SECONDS
        while True:
            log = gateway.stderr_so_far(self.served.proc)[before:]
            entries = [e for e in gateway.log_entries(log) if e["level"] == "error"
                       and e.get("operation", "").startswith("Invalid Transfer Spec received")]
            first = next((i for i, e in enumerate(entries)
                          if e["operation"].endswith("invalid remote host")), len(entries))
            entries = entries[first:first + 2]
            if len(entries) >= 2 or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        for secret in secrets.values():
            self.assertNotIn(secret, log)
        self.assertEqual([e["operation"] for e in entries],
                         ["Invalid Transfer Spec received - invalid remote host",
                          "Invalid Transfer Spec received."])
        for e in entries:
            self.assertEqual(e["transferID"], "")
            self.assertEqual(e["error_type"], "TRANSFER_SPEC_ERR")
            self.assertRegex(e["parameters"],
                             r"^map\[downloadTransferSpec:\{Direction:recv .*Token:\*{8} "
                             r"AdditionalProperties:map\[.*Content_Protection_Passphrase:\*{8}"
                             r".*remote_password:\*{8}.*\]\}\]$")


class StartUp(unittest.TestCase):
    def test_store_is_initialised_after_the_configuration(self):
        root = tempfile.mkdtemp(prefix="tolvane-it-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        inst = gateway.make_install(root)
        r = gateway.run(inst, ["nothing"])
        self.assertEqual(r.returncode, 0, r.stderr)
        info = gateway.messages(r.stderr, "info")
        self.assertEqual(info.count(STORE_INIT), 1, r.stderr)
        self.assertLess(info.index("Gateway Config Initialization Complete."),
                        info.index(STORE_INIT))


class AnyNode(unittest.TestCase):
    def test_star_authorises_every_host(self):
        root = tempfile.mkdtemp(prefix="tolvane-it-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        served = serving.start_serving(root)  # the installed default: ["*"]
        self.addCleanup(served.kill)
        for host in ("node1", "", "anything.example", "[::1]"):
            with self.subTest(host=host):
                status, _, data = served.request("POST", PATH, headers=JSON,
                                                 body=body(spec(remote_host=host)))
                self.assertEqual(status, 200, data)


if __name__ == "__main__":
    unittest.main()
