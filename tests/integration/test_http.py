"""The gateway over plain HTTP/1.1: router answers, documentation, CORS, static files, the
listener's connection settings and graceful shutdown."""

import json
import os
import shutil
import signal
import socket
import tempfile
import time
import unittest

import gateway
import serving
from serving import BASE, INFO

FILE_DOWNLOAD = BASE + "/v1/file/download"
NOT_IMPLEMENTED_FILE = b'"operation file_download.GetFileDownload has not yet been implemented"\n'
NOT_IMPLEMENTED_OPTIONS = (
    b'"operation gateway.GetGatewayConfigOptions has not yet been implemented"\n')
PROPERTIES_MARK = b"serverconfig.scheme"  # a line of the install tree's default.properties


def class_gateway(cls, make_overrides=None):
    """Starts one gateway shared by the tests of a class; make_overrides(temp dir) gives its
    configuration changes."""
    root = tempfile.mkdtemp(prefix="tolvane-it-")
    cls.addClassCleanup(shutil.rmtree, root, ignore_errors=True)
    overrides = make_overrides(root) if make_overrides else None
    served = serving.start_serving(os.path.join(root, "gw"), overrides=overrides)
    cls.addClassCleanup(served.kill)
    return served


def header_values(headers, name):
    """Every value of a header, comma lists split: Vary may come as several lines."""
    values = []
    for line in headers.get_all(name) or []:
        values.extend(v.strip() for v in line.split(","))
    return values


class DefaultGatewayTest(unittest.TestCase):
    """One gateway with the default configuration: CORS "*", streaming off."""

    @classmethod
    def setUpClass(cls):
        cls.gw = class_gateway(cls)
        # Streaming is off: a file in the stream directory must still never be served.
        os.makedirs(os.path.join(cls.gw.stream_dir, "abc"), exist_ok=True)
        gateway.write_file(os.path.join(cls.gw.stream_dir, "abc", "index.m3u8"), "#EXTM3U\n")

    def test_router_failure_answers(self):
        # (method, path, headers, body, status, Allow methods or None, exact body).
        # "{allow}" in a body stands for the Allow header as sent: its order is not fixed.
        def required(name):
            return ('{"code":602,"message":"%s in query is required"}' % name).encode()

        cases = [
            ("GET", "/", {}, None, 404, None, b'{"code":404,"message":"path / was not found"}'),
            ("GET", "/a%20b", {}, None, 404, None,
             b'{"code":404,"message":"path /a%20b was not found"}'),
            ("GET", BASE + "/swagger.json", {}, None, 404, None,
             b'{"code":404,"message":"path /kestil/tolvane/swagger.json was not found"}'),
            ("GET", BASE + "/docs/", {}, None, 404, None,
             b'{"code":404,"message":"path /kestil/tolvane/docs/ was not found"}'),
            ("GET", BASE + "/v1/download", {}, None, 405, {"POST"},
             b'{"code":405,"message":"method GET is not allowed, but [{allow}] are"}'),
            ("POST", INFO, {}, None, 405, {"GET", "OPTIONS"},
             b'{"code":405,"message":"method POST is not allowed, but [{allow}] are"}'),
            ("GET", FILE_DOWNLOAD + "?path=a&user=b", {}, None, 422, None, required("node")),
            ("GET", FILE_DOWNLOAD + "?node=&path=a&user=b", {}, None, 422, None, required("node")),
            # The last value of a repeated parameter counts.
            ("GET", FILE_DOWNLOAD + "?node=n&node=&path=a&user=b", {}, None, 422, None,
             required("node")),
            ("GET", FILE_DOWNLOAD + "?node=n", {}, None, 422, None, required("path")),
            ("GET", FILE_DOWNLOAD + "?node=n&path=p", {}, None, 422, None, required("user")),
            ("GET", FILE_DOWNLOAD + "?node=n&path=p&user=u", {}, None, 501, None,
             NOT_IMPLEMENTED_FILE),
            ("GET", FILE_DOWNLOAD + "?node=&node=n&path=p&user=u", {}, None, 501, None,
             NOT_IMPLEMENTED_FILE),
            ("OPTIONS", INFO, {}, None, 501, None, NOT_IMPLEMENTED_OPTIONS),
            # An empty Access-Control-Request-Method does not make a pre-flight.
            ("OPTIONS", INFO, {"Origin": "http://a.example", "Access-Control-Request-Method": ""},
             None, 501, None, NOT_IMPLEMENTED_OPTIONS),
            ("GET", INFO, {"Accept": "text/plain"}, None, 406, None,
             b'{"code":406,"message":"unsupported media type requested, only '
             b'[application/json] are available"}'),
            ("GET", INFO, {"Accept": "text/html;q=1, application/json;q=0"}, None, 406, None,
             b'{"code":406,"message":"unsupported media type requested, only '
             b'[application/json] are available"}'),
            ("GET", INFO, {"Content-Type": "text/plain"}, b"hello", 415, None,
             b'{"code":415,"message":"unsupported media type \\"text/plain\\", only '
             b'[application/json] are allowed"}'),
            ("POST", BASE + "/v1/download", {"Content-Type": "text/plain"}, b"x", 415, None,
             b'{"code":415,"message":"unsupported media type \\"text/plain\\", only '
             b'[application/json] are allowed"}'),
        ]
        for method, path, headers, body, status, allow, expected in cases:
            with self.subTest(method=method, path=path, headers=headers):
                got_status, got_headers, got_body = self.gw.request(method, path, headers, body)
                self.assertEqual(got_status, status, got_body)
                self.assertEqual(got_headers["Content-Type"], "application/json")
                if allow is not None:
                    sent = got_headers["Allow"]
                    self.assertEqual(set(sent.split(",")), allow, sent)
                    expected = expected.replace(b"{allow}", sent.encode())
                else:
                    self.assertIsNone(got_headers["Allow"])
                self.assertEqual(got_body, expected)

    def test_unparsable_content_type(self):
        status, headers, body = self.gw.request("GET", INFO, {"Content-Type": "((("}, b"x")
        self.assertEqual(status, 400, body)
        self.assertEqual(headers["Content-Type"], "application/json")
        answer = json.loads(body)
        self.assertEqual(list(answer), ["code", "message"])
        self.assertEqual(answer["code"], 400)
        self.assertFalse(body.endswith(b"\n"))

    def test_head_errors_have_no_body(self):
        cases = [
            (BASE + "/v1/download", 405, {"POST"}),
            (INFO, 405, {"GET", "OPTIONS"}),
            ("/", 404, None),
        ]
        for path, status, allow in cases:
            with self.subTest(path=path):
                answer = self.gw.raw(
                    f"HEAD {path} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n".encode())
                got_status, headers, body = serving.split_response(answer)
                self.assertEqual(got_status, status, answer)
                self.assertEqual(body, b"")
                allows = [v for k, v in headers if k == "allow"]
                if allow is None:
                    self.assertEqual(allows, [])
                else:
                    self.assertEqual(len(allows), 1, headers)
                    self.assertEqual(set(allows[0].split(",")), allow)

    def test_info_body(self):
        # Cleaned paths reach the same handler.
        for path in (INFO, INFO + "/", "//kestil//tolvane/v1/info", BASE + "/v2/../v1/info"):
            for headers, body in (({}, None), ({"Accept": "*/*"}, None),
                                  ({"Accept": "application/*"}, None),
                                  ({"Accept": "text/plain, application/json;q=0.5"}, None),
                                  ({"Content-Type": "application/json; charset=utf-8"}, b"{}")):
                with self.subTest(path=path, headers=headers):
                    status, got_headers, got = self.gw.request("GET", path, headers, body)
                    self.assertEqual(status, 200, got)
                    self.assertEqual(got_headers["Content-Type"], "application/json")
                    self.assertEqual(got, serving.info_body(streaming=False))

    def test_api_document(self):
        with open(serving.API_JSON, "rb") as f:
            document = f.read()
        for method in ("GET", "POST"):
            with self.subTest(method=method):
                status, headers, body = self.gw.request(method, "/swagger.json",
                                                        {"Accept": "text/plain"})
                self.assertEqual(status, 200)
                self.assertEqual(headers["Content-Type"], "application/json")
                self.assertEqual(body, document)
        parsed = json.loads(document)
        self.assertEqual(parsed["swagger"], "2.0")
        self.assertEqual(parsed["info"]["version"], "2.2.0")
        self.assertEqual(parsed["basePath"], "/kestil/tolvane/")
        operations = {(method.upper(), path): op["operationId"]
                      for path, item in parsed["paths"].items() for method, op in item.items()}
        self.assertEqual(operations, {
            ("POST", "/v1/download"): "postTransferSpecForDownload",
            ("GET", "/v1/download/{transfer_spec_id}"): "getFileDownloadUsingTransferSpecID",
            ("GET", "/v1/file/download"): "getFileDownload",
            ("GET", "/v1/info"): "getGatewayConfig",
            ("OPTIONS", "/v1/info"): "getGatewayConfigOptions",
            ("POST", "/v1/start-stream"): "startStream",
            ("GET", "/v1/upload/"): "postFileWithTransferFileSpec",
            ("GET", "/v2/upload/"): "wsFileUpload",
        })

    def test_documentation_page(self):
        for method in ("GET", "POST"):
            with self.subTest(method=method):
                status, headers, body = self.gw.request(method, BASE + "/docs",
                                                        {"Origin": "http://a.example"})
                self.assertEqual(status, 200)
                self.assertEqual(headers["Content-Type"], "text/html; charset=utf-8")
                page = body.decode()
                self.assertIn("<title>API documentation</title>", page)
                self.assertIn('spec-url="/kestil/tolvane/spec/api.yaml"', page)
                self.assertIn('src="/kestil/tolvane/spec/content/redoc-standalone.js"', page)
                self.assertIsNone(headers["Access-Control-Allow-Origin"])

    def test_documentation_files(self):
        spec_dir = os.path.join(self.gw.inst.root, "spec")
        for rel in ("api.yaml", "content/redoc-standalone.js"):
            with self.subTest(file=rel):
                with open(os.path.join(spec_dir, rel), "rb") as f:
                    content = f.read()
                status, headers, body = self.gw.request("GET", f"{BASE}/spec/{rel}",
                                                        {"Origin": "http://a.example"})
                self.assertEqual(status, 200)
                self.assertEqual(body, content)
                self.assertIsNone(headers["Access-Control-Allow-Origin"])
                self.assertIsNone(headers["Vary"])

                status, _, body = self.gw.request("GET", f"{BASE}/spec/{rel}",
                                                  {"Range": "bytes=2-11"})
                self.assertEqual(status, 206)
                self.assertEqual(body, content[2:12])

                status, _, body = self.gw.request(
                    "GET", f"{BASE}/spec/{rel}", {"If-Modified-Since": headers["Last-Modified"]})
                self.assertEqual(status, 304)
                self.assertEqual(body, b"")
        self.assertTrue(self.gw.request("GET", BASE + "/spec/content/redoc-standalone.js")[1]
                        ["Content-Type"].startswith("text/javascript"))

    def test_documentation_directories(self):
        status, headers, body = self.gw.request("GET", BASE + "/spec/")
        self.assertEqual(status, 200)
        self.assertIn(b'href="api.yaml"', body)
        self.assertIn(b'href="content/"', body)
        self.assertIsNone(headers["Access-Control-Allow-Origin"])

        status, headers, _ = self.gw.request("GET", BASE + "/spec/content")
        self.assertEqual(status, 301)
        self.assertTrue(headers["Location"].endswith("content/"), headers["Location"])

        status, _, _ = self.gw.request("GET", BASE + "/spec/missing.yaml")
        self.assertEqual(status, 404)

    def test_no_way_out_of_the_documentation_directory(self):
        # The properties file lies one level above spec/ in the install tree.
        for path in ("../config/default.properties", "%2e%2e/config/default.properties",
                     "..%2fconfig%2fdefault.properties", "content/../../config/default.properties",
                     "..%5cconfig%5cdefault.properties",
                     "%2e%2e%2f%2e%2e%2fgw/config/default.properties",
                     "api.yaml%00", "%00../config/default.properties"):
            with self.subTest(path=path):
                answer = self.gw.raw(
                    f"GET {BASE}/spec/{path} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"
                    .encode())
                status, _, body = serving.split_response(answer)
                self.assertIn(status, (400, 404), answer)
                self.assertNotIn(PROPERTIES_MARK, body)
        self.assertTrue(self.gw.alive())

    def test_cors_for_every_origin(self):
        for path in (INFO, "/", FILE_DOWNLOAD):
            for origin in (None, "http://a.example"):
                with self.subTest(path=path, origin=origin):
                    headers = {"Origin": origin} if origin else {}
                    _, got, _ = self.gw.request("GET", path, headers)
                    self.assertEqual(got.get_all("Access-Control-Allow-Origin"), ["*"])
                    self.assertEqual(header_values(got, "Vary"), ["Origin"])
                    self.assertIsNone(got["Access-Control-Allow-Credentials"])

    def test_preflight(self):
        # (Origin, requested method, requested headers) -> (Allow-Methods, Allow-Headers).
        cases = [
            ("http://a.example", "POST", "Content-Type", "POST", "Content-Type"),
            ("http://a.example", "post", "content-type, x-csrf-token", "POST",
             "Content-Type, X-Csrf-Token"),
            ("http://a.example", "GET", "Origin,Accept, Authorization,X-Requested-With", "GET",
             "Origin, Accept, Authorization, X-Requested-With"),
            ("http://a.example", "OPTIONS", None, "OPTIONS", None),
            ("http://a.example", "PUT", None, None, None),
            ("http://a.example", "DELETE", "Content-Type", None, None),
            ("http://a.example", "POST", "X-Custom", None, None),
            ("http://a.example", "POST", "Content-Type, X-Custom", None, None),
            (None, "GET", None, None, None),
        ]
        for path in (INFO, "/", BASE + "/v1/download"):
            for origin, method, req_headers, allow_methods, allow_headers in cases:
                with self.subTest(path=path, origin=origin, method=method, headers=req_headers):
                    headers = {"Access-Control-Request-Method": method}
                    if origin:
                        headers["Origin"] = origin
                    if req_headers:
                        headers["Access-Control-Request-Headers"] = req_headers
                    status, got, body = self.gw.request("OPTIONS", path, headers)
                    # Answered by the CORS layer whatever the outcome, never by the router.
                    self.assertEqual(status, 200)
                    self.assertEqual(body, b"")
                    self.assertEqual(sorted(header_values(got, "Vary")),
                                     sorted(["Origin", "Access-Control-Request-Method",
                                             "Access-Control-Request-Headers"]))
                    self.assertEqual(got.get_all("Access-Control-Allow-Origin"), ["*"])
                    self.assertEqual(got["Access-Control-Allow-Methods"], allow_methods)
                    self.assertEqual(got["Access-Control-Allow-Headers"], allow_headers)
                    self.assertIsNone(got["Access-Control-Max-Age"])
                    self.assertIsNone(got["Access-Control-Allow-Credentials"])

    def test_stream_paths_without_streaming(self):
        for path in ("/v1/stream/abc/index.m3u8", "/v1/stream/", "/v1/stream/abc/",
                     "/v1/stream", "/v1/streams", "/v1/streamabc/index.m3u8"):
            with self.subTest(path=path):
                status, headers, body = self.gw.request("GET", BASE + path)
                self.assertEqual(status, 404)
                self.assertEqual(body.rstrip(b"\n"), b"404 page not found")
                self.assertEqual(headers["Access-Control-Allow-Origin"], "*")

    def test_malformed_requests_do_not_stop_the_gateway(self):
        garbage = [
            b"\x00\x01\x02garbage\r\n\r\n",
            b"GET\r\n\r\n",
            b"GET / HTTP/9.9\r\nHost: t\r\n\r\n",
            b"GET / HTTP/1.1\r\nBad Header\r\n\r\n",
            b"GET / HTTP/1.1\r\nHost: t\r\n: no name\r\n\r\n",
            b"GET /\x00/ HTTP/1.1\r\nHost: t\r\n\r\n",
            b"GET " + b"/a" * 40000 + b" HTTP/1.1\r\nHost: t\r\n\r\n",
            INFO.encode() + b"\r\n\r\n",
            b"GET " + INFO.encode() + b" HTTP/1.1\r\nHost: t\r\nContent-Length: -1\r\n\r\n",
            b"GET " + INFO.encode() + b" HTTP/1.1\r\nHost: t\r\nContent-Length: abc\r\n\r\n",
            b"GET " + INFO.encode() + b" HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n"
            b"Content-Length: 6\r\n\r\nhello!",
            b"POST " + BASE.encode() + b"/v1/download HTTP/1.1\r\nHost: t\r\n"
            b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n",
            b"POST " + BASE.encode() + b"/v1/download HTTP/1.1\r\nHost: t\r\n"
            b"Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"transfer",
            b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
            b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(range(256)) * 2,
            bytes((i * 131 + 7) % 256 for i in range(70000)),
            b"GET " + INFO.encode() + b" HTTP/1.1\r\nHost: t\r\nX: " + b"\xff\xfe" * 100 +
            b"\r\n\r\n",
        ]
        for data in garbage:
            with self.subTest(data=data[:40]):
                answer = self.gw.raw(data)
                if answer:
                    status, _, _ = serving.split_response(answer)
                    self.assertTrue(400 <= status < 500 or status in (200, 505), answer[:200])
                self.assertTrue(self.gw.alive())
        # A client that vanishes mid-answer: ask for the large viewer script, then reset.
        for _ in range(5):
            s = socket.create_connection((self.gw.address, self.gw.port))
            s.sendall(f"GET {BASE}/spec/content/redoc-standalone.js HTTP/1.1\r\nHost: t\r\n\r\n"
                      .encode())
            s.recv(100)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()
        status, _, body = self.gw.request("GET", INFO)
        self.assertEqual((status, body), (200, serving.info_body(streaming=False)))

    def test_http11_request_without_host_is_refused(self):
        answer = self.gw.raw(f"GET {INFO} HTTP/1.1\r\nConnection: close\r\n\r\n".encode())
        self.assertEqual(serving.split_response(answer)[0], 400, answer)


class ConfiguredOriginsWithStreamingTest(unittest.TestCase):
    """One gateway with three configured origins (one a pattern) and streaming on."""

    ORIGINS = ["http://a.example", "HTTP://B.example", "http://*.wild.test"]

    @classmethod
    def setUpClass(cls):
        def overrides(root):
            values = serving.streaming_overrides(root)
            values["serverconfig.cors"] = json.dumps(cls.ORIGINS)
            return values

        cls.gw = class_gateway(cls, overrides)
        stream = cls.gw.stream_dir
        os.makedirs(os.path.join(stream, "abc"), exist_ok=True)
        os.makedirs(os.path.join(stream, "withindex"), exist_ok=True)
        gateway.write_file(os.path.join(stream, "abc", "index.m3u8"),
                           "#EXTM3U\n#EXT-X-VERSION:3\nseg0.ts\n")
        with open(os.path.join(stream, "abc", "seg0.ts"), "wb") as f:
            f.write(bytes(range(256)) * 64)
        gateway.write_file(os.path.join(stream, "withindex", "index.html"), "<p>index</p>\n")
        cls.joined = ",".join(cls.ORIGINS)

    def test_info_lists_the_stream_endpoints(self):
        status, _, body = self.gw.request("GET", INFO)
        self.assertEqual(status, 200)
        self.assertEqual(body, serving.info_body(streaming=True))

    def test_allow_origin_for_simple_requests(self):
        cases = [
            (None, self.joined),
            ("http://a.example", "http://a.example"),
            ("http://b.example", "http://b.example"),
            ("HTTP://A.EXAMPLE", "HTTP://A.EXAMPLE"),
            ("http://x.wild.test", "http://x.wild.test"),
            ("http://c.example", self.joined),
            ("https://a.example", self.joined),
            ("http://a.example.evil", self.joined),
            ("http://wild.test.evil", self.joined),
        ]
        for path in (INFO, "/"):
            for origin, expected in cases:
                with self.subTest(path=path, origin=origin):
                    headers = {"Origin": origin} if origin else {}
                    _, got, _ = self.gw.request("GET", path, headers)
                    self.assertEqual(got.get_all("Access-Control-Allow-Origin"), [expected])

    def test_preflight_from_configured_and_other_origins(self):
        cases = [
            ("http://b.example", "http://b.example", "POST", "Content-Type"),
            ("http://x.wild.test", "http://x.wild.test", "POST", "Content-Type"),
            ("http://c.example", self.joined, None, None),
        ]
        for origin, allow_origin, allow_methods, allow_headers in cases:
            with self.subTest(origin=origin):
                status, got, body = self.gw.request("OPTIONS", INFO, {
                    "Origin": origin, "Access-Control-Request-Method": "POST",
                    "Access-Control-Request-Headers": "Content-Type"})
                self.assertEqual((status, body), (200, b""))
                self.assertEqual(got.get_all("Access-Control-Allow-Origin"), [allow_origin])
                self.assertEqual(got["Access-Control-Allow-Methods"], allow_methods)
                self.assertEqual(got["Access-Control-Allow-Headers"], allow_headers)

    def test_stream_files(self):
        stream = self.gw.stream_dir
        for rel in ("abc/index.m3u8", "abc/seg0.ts"):
            with self.subTest(file=rel):
                with open(os.path.join(stream, rel), "rb") as f:
                    content = f.read()
                status, headers, body = self.gw.request("GET", f"{BASE}/v1/stream/{rel}")
                self.assertEqual(status, 200)
                self.assertEqual(body, content)
                self.assertEqual(headers["Access-Control-Allow-Origin"], self.joined)
                status, _, body = self.gw.request("GET", f"{BASE}/v1/stream/{rel}",
                                                  {"Range": "bytes=3-"})
                self.assertEqual((status, body), (206, content[3:]))

        status, _, body = self.gw.request("GET", BASE + "/v1/stream/withindex/")
        self.assertEqual((status, body), (200, b"<p>index</p>\n"))
        status, _, body = self.gw.request("GET", BASE + "/v1/stream/abc/")
        self.assertEqual(status, 200)
        self.assertIn(b'href="index.m3u8"', body)
        self.assertIn(b'href="seg0.ts"', body)
        status, headers, _ = self.gw.request("GET", BASE + "/v1/stream/abc")
        self.assertEqual(status, 301)
        self.assertTrue(headers["Location"].endswith("abc/"), headers["Location"])

    def test_stream_paths_that_are_not_files(self):
        for path in ("/v1/streams", "/v1/stream", "/v1/streamabc/index.m3u8",
                     "/v1/stream/abc/missing.ts", "/v1/stream/nothere/index.m3u8"):
            with self.subTest(path=path):
                status, _, body = self.gw.request("GET", BASE + path)
                self.assertEqual(status, 404)
                self.assertEqual(body.rstrip(b"\n"), b"404 page not found")

    def test_no_way_out_of_the_stream_directory(self):
        # The stream directory is var/stream of the install tree.
        for path in ("../../config/default.properties",
                     "%2e%2e/%2e%2e/config/default.properties",
                     "..%2f..%2fconfig%2fdefault.properties",
                     "abc/../../../config/default.properties",
                     "%00/../../config/default.properties"):
            with self.subTest(path=path):
                answer = self.gw.raw(f"GET {BASE}/v1/stream/{path} HTTP/1.1\r\nHost: t\r\n"
                                     "Connection: close\r\n\r\n".encode())
                status, _, body = serving.split_response(answer)
                self.assertIn(status, (400, 404), answer)
                self.assertNotIn(PROPERTIES_MARK, body)
        self.assertTrue(self.gw.alive())


GET_INFO = f"GET {INFO} HTTP/1.1\r\nHost: t\r\n\r\n".encode()


class ListenerSettingsTest(unittest.TestCase):
    """Options of `start` that shape the listener; one gateway per case."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tolvane-it-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)

    def serve(self, *args, overrides=None):
        gw = serving.start_serving(tempfile.mkdtemp(dir=self.root), overrides=overrides,
                                   args=args)
        self.addCleanup(gw.kill)
        return gw

    def connect(self, gw):
        s = socket.create_connection((gw.address, gw.port), timeout=gateway.WAIT_SECONDS)
        self.addCleanup(s.close)
        return s

    def assertServesInfo(self, gw):
        status, _, body = gw.request("GET", INFO)
        self.assertEqual((status, body), (200, serving.info_body(streaming=False)))

    def test_keep_alive_by_default(self):
        gw = self.serve()
        conn = gw.connection()
        self.addCleanup(conn.close)
        ports = []
        for _ in range(3):
            conn.request("GET", INFO)
            resp = conn.getresponse()
            self.assertEqual(resp.read(), serving.info_body(streaming=False))
            self.assertIsNone(resp.headers["Connection"])
            self.assertIsNotNone(conn.sock, "the gateway closed a persistent connection")
            ports.append(conn.sock.getsockname()[1])
        self.assertEqual(len(set(ports)), 1, "a new connection was opened")

    def test_keep_alive_zero_closes_every_connection(self):
        gw = self.serve("--keep-alive", "0")
        s = self.connect(gw)
        # Two requests sent at once: the first answer closes the connection.
        s.sendall(GET_INFO + GET_INFO)
        answer = serving.read_to_end(s)
        self.assertEqual(answer.count(b"HTTP/1.1 200 OK"), 1, answer)
        status, headers, body = serving.split_response(answer)
        self.assertIn(("connection", "close"), headers)
        self.assertEqual(body, serving.info_body(streaming=False))

    def test_max_header_size(self):
        # 2KB is 2,000 bytes; the default 1MiB is 1,000,000 bytes, not 1,048,576. The bytes are
        # spread over header lines of at most 10,000 bytes each.
        cases = [((), 990_000, 200), ((), 1_010_000, 431),
                 (("--max-header-size", "2KB"), 1500, 200),
                 (("--max-header-size", "2KB"), 3000, 431)]
        gateways = {}
        for args, size, status in cases:
            with self.subTest(args=args, size=size):
                if args not in gateways:
                    gateways[args] = self.serve(*args)
                gw = gateways[args]
                lines = b"".join(b"X-Big-%d: %s\r\n" % (i, b"a" * min(10_000, size - i))
                                 for i in range(0, size, 10_000))
                request = (f"GET {INFO} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                           .encode() + lines + b"\r\n")
                answer = gw.raw(request)
                self.assertEqual(serving.split_response(answer)[0], status, answer[:300])
                self.assertServesInfo(gw)
        # The request line counts too: 1,500 bytes of query beside 1,000 bytes of fields.
        gw = gateways[("--max-header-size", "2KB")]
        request = (f"GET {INFO}?q={'x' * 1500} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                   f"X-Big: {'a' * 1000}\r\n\r\n").encode()
        answer = gw.raw(request)
        self.assertEqual(serving.split_response(answer)[0], 431, answer[:300])

    def test_one_large_header_value(self):
        gw = self.serve()
        for size in (65_535, 65_536, 200_000):
            with self.subTest(size=size):
                answer = gw.raw(f"GET {INFO} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                                "X-Big: ".encode() + b"a" * size + b"\r\n\r\n")
                self.assertTrue(gw.alive(), "the gateway ended")
                self.assertIn(serving.split_response(answer)[0] if answer else None, (200, 431))
        self.assertServesInfo(gw)

    def test_listen_limit_makes_a_third_connection_wait(self):
        gw = self.serve("--listen-limit", "2")
        first, second = self.connect(gw), self.connect(gw)
        for s in (first, second):
            s.sendall(GET_INFO)
            self.assertIn(b"200 OK", s.recv(65536))
        third = self.connect(gw)
        third.sendall(GET_INFO)
        # Not answered while both others stay open (a short look, not a measurement).
        third.settimeout(1)
        with self.assertRaises(socket.timeout):
            third.recv(65536)
        first.close()
        third.settimeout(gateway.WAIT_SECONDS)
        self.assertIn(b"200 OK", third.recv(65536))

    def test_read_timeout_drops_a_client_that_never_finishes_its_headers(self):
        gw = self.serve("--read-timeout", "1s")
        s = self.connect(gw)
        s.sendall(f"GET {INFO} HTTP/1.1\r\nHost: t\r\nX-Slow: ".encode())
        self.assertEqual(serving.read_to_end(s), b"")
        self.assertServesInfo(gw)

    def test_graceful_shutdown_serves_a_running_download_until_the_deadline(self):
        overrides = serving.streaming_overrides(self.root)
        gw = self.serve("--graceful-timeout", "2s", overrides=overrides)
        size = 4 << 30  # far more than a slow reader takes in two seconds
        os.makedirs(gw.stream_dir, exist_ok=True)
        with open(os.path.join(gw.stream_dir, "big.ts"), "wb") as f:
            f.truncate(size)

        s = socket.socket()
        self.addCleanup(s.close)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        s.settimeout(gateway.WAIT_SECONDS)
        s.connect((gw.address, gw.port))
        s.sendall(f"GET {BASE}/v1/stream/big.ts HTTP/1.1\r\nHost: t\r\n\r\n".encode())
        head = s.recv(4096)
        self.assertIn(b"200 OK", head)

        stop = gateway.run(gw.inst, ["stop"])
        self.assertEqual(stop.returncode, 0, stop.stderr)
        # The listener closes while the download goes on.
        refused_while_serving = False
        while gw.alive() and not refused_while_serving:
            try:
                socket.create_connection((gw.address, gw.port), timeout=1).close()
            except (ConnectionRefusedError, ConnectionResetError):
                refused_while_serving = gw.alive()
        self.assertTrue(refused_while_serving, "the listener stayed open until the end")
        # More than every buffer between the two ends holds: the gateway kept writing after the
        # stop.
        after_stop = 0
        while after_stop < 32 << 20:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            after_stop += len(chunk)
        self.assertGreaterEqual(after_stop, 32 << 20, "the download ended at the stop")
        gw.proc.send_signal(signal.SIGTERM)  # a second request while draining
        received = after_stop + len(head)
        while True:
            try:
                chunk = s.recv(1 << 16)
            except ConnectionResetError:
                break
            if not chunk:
                break
            received += len(chunk)
            time.sleep(0.002)  # a slow reader
        self.assertLess(received, size, "the download was not cut at the deadline")

        rc, out, err = gateway.finish(gw.proc)
        self.assertEqual(rc, 0, err)
        msgs = gateway.messages(err)
        self.assertIn("Shutting down... ", msgs)
        self.assertIn("Server already shutting down", msgs)
        self.assertTrue(any(m.startswith("HTTP server Shutdown: ") for m in msgs), err)

    def test_ipv6_loopback(self):
        try:
            with socket.socket(socket.AF_INET6) as probe:
                probe.bind(("::1", 0))
        except OSError:
            self.skipTest("no IPv6 loopback")
        gw = self.serve(overrides={"serverconfig.host": "::1"})
        self.assertEqual((gw.scheme, gw.host), ("http", "[::1]"))
        self.assertIn(f'msg="Serving kestil tolvane at http://[::1]:{gw.port}"',
                      gateway.stderr_so_far(gw.proc))
        result = serving.curl(gw.url(INFO))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, serving.info_body(streaming=False))
        rc, _, err = gw.stop()
        self.assertEqual(rc, 0, err)
        self.assertIn(f"Stopped serving kestil tolvane at http://[::1]:{gw.port}",
                      gateway.messages(err))


if __name__ == "__main__":
    unittest.main()
