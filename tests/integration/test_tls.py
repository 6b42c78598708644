"""The gateway over TLS: HTTP/1.1 and HTTP/2 with curl, protocol versions, cipher suites, the
curve and ALPN with openssl s_client, mutual TLS and certificate failures at start-up."""

import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import gateway
import serving
from serving import BASE, INFO

CERTS = None  # directory of the certificates made once for the module

LOAD_FAILED = ("Error in loading certificates for server in HTTPS mode.Certificate File {} and "
               "Private Key File {}. Error Message <ERR>")
NO_FILE = ("Invalid File. File provided ({}) is not found. If the file is not present in the "
           "provided path. Default location of the expected File ({}). Program Exit.")
BAD_VERSION = ("Invalid server configuration for TLS mode. Version found ({}), expected 1.0, 1.1, "
               "1.2 or 1.3. Defaulting to 1.0")


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True,
                   timeout=gateway.WAIT_SECONDS)


def cert(name):
    return os.path.join(CERTS, name)


def setUpModule():
    global CERTS
    CERTS = tempfile.mkdtemp(prefix="tolvane-it-certs-")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"]
    self_signed = ["req", "-x509", "-nodes", "-days", "2"]
    openssl(*self_signed, *ec, "-keyout", cert("ec.key"), "-out", cert("ec.crt"),
            "-subj", "/CN=gateway-ec", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1")
    openssl(*self_signed, "-newkey", "rsa:2048", "-keyout", cert("rsa.key"),
            "-out", cert("rsa.crt"), "-subj", "/CN=gateway-rsa")
    # A client authority, a client certificate it signs and one it does not.
    openssl(*self_signed, *ec, "-keyout", cert("ca.key"), "-out", cert("ca.crt"),
            "-subj", "/CN=tolvane-it-ca")
    openssl("req", "-new", "-nodes", *ec, "-keyout", cert("client.key"),
            "-out", cert("client.csr"), "-subj", "/CN=client")
    openssl("x509", "-req", "-in", cert("client.csr"), "-CA", cert("ca.crt"),
            "-CAkey", cert("ca.key"), "-CAcreateserial", "-days", "2", "-out", cert("client.crt"))
    openssl(*self_signed, *ec, "-keyout", cert("rogue.key"), "-out", cert("rogue.crt"),
            "-subj", "/CN=client")
    gateway.write_file(cert("garbage.pem"), "this is not a certificate\n")
    gateway.write_file(cert("empty.pem"), "")


def tearDownModule():
    shutil.rmtree(CERTS, ignore_errors=True)


def https_overrides(crt="ec.crt", key="ec.key", min_version="1.2", max_version="1.3"):
    return {"serverconfig.scheme": "https",
            "serverconfig.cert": cert(crt), "serverconfig.key": cert(key),
            "serverconfig.min_tls_version": min_version,
            "serverconfig.max_tls_version": max_version}


class Handshake:
    """What openssl s_client reports of one handshake."""

    def __init__(self, result):
        self.output = result.stdout.decode(errors="replace") + result.stderr.decode(
            errors="replace")
        m = re.search(r"^New, (\S+), Cipher is (\S+)$", self.output, re.MULTILINE)
        self.protocol, self.cipher = (m.group(1), m.group(2)) if m else (None, None)
        self.ok = result.returncode == 0 and self.cipher not in (None, "(NONE)")
        m = re.search(r"^ALPN protocol: (\S+)$", self.output, re.MULTILINE)
        self.alpn = m.group(1) if m else None
        m = re.search(r"^Server Temp Key: (.*)$", self.output, re.MULTILINE)
        self.temp_key = m.group(1) if m else None
        m = re.search(r"^subject=(.*)$", self.output, re.MULTILINE)
        self.subject = m.group(1) if m else None
        # A refusal by the gateway comes as a TLS alert; anything else is the client's own doing.
        self.refused = not self.ok and "alert" in self.output


def handshake(gw, *args):
    result = subprocess.run(
        ["openssl", "s_client", "-connect", f"{gw.address}:{gw.port}", "-servername",
         "localhost", *args],
        input=b"", capture_output=True, timeout=gateway.WAIT_SECONDS, env=gateway.child_env())
    return Handshake(result)


# Old protocol versions need security level 0 in this client, so that it really offers them.
OLD_CLIENT = {"tls1": ("-tls1", "-cipher", "DEFAULT@SECLEVEL=0"),
              "tls1_1": ("-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"),
              "tls1_2": ("-tls1_2",), "tls1_3": ("-tls1_3",)}


class TlsTestCase(unittest.TestCase):
    def assertHandshake(self, hs, protocol=None, cipher=None):
        self.assertTrue(hs.ok, hs.output)
        if protocol:
            self.assertEqual(hs.protocol, protocol)
        if cipher:
            self.assertEqual(hs.cipher, cipher)

    def assertRefused(self, hs):
        self.assertFalse(hs.ok, f"handshake succeeded: {hs.protocol} {hs.cipher}")
        self.assertTrue(hs.refused, hs.output)


def class_gateway(cls, overrides, args=()):
    root = tempfile.mkdtemp(prefix="tolvane-it-")
    cls.addClassCleanup(shutil.rmtree, root, ignore_errors=True)
    gw = serving.start_serving(os.path.join(root, "gw"), overrides=overrides(root), args=args)
    cls.addClassCleanup(gw.kill)
    return gw


class EcdsaGatewayTest(TlsTestCase):
    """A P-256 certificate, TLS 1.2 to 1.3, streaming on for a large file."""

    BIG = 50 << 20

    @classmethod
    def setUpClass(cls):
        def overrides(root):
            values = https_overrides()
            values.update(serving.streaming_overrides(root))
            return values

        cls.gw = class_gateway(cls, overrides)
        os.makedirs(cls.gw.stream_dir, exist_ok=True)
        cls.big = os.path.join(cls.gw.stream_dir, "big.ts")
        digest = hashlib.sha256()
        with open(cls.big, "wb") as f:
            for _ in range(cls.BIG >> 20):
                block = os.urandom(1 << 20)
                f.write(block)
                digest.update(block)
        cls.big_sha256 = digest.hexdigest()

    def curl(self, *args):
        return serving.curl("--insecure", *args)

    def test_serving_line(self):
        self.assertEqual((self.gw.scheme, self.gw.host), ("https", "127.0.0.1"))

    def test_http1_and_http2_answers(self):
        cases = [
            (INFO, 200, serving.info_body(streaming=True)),
            ("/", 404, b'{"code":404,"message":"path / was not found"}'),
            (BASE + "/v1/file/download?node=n&path=p&user=u", 501,
             b'"operation file_download.GetFileDownload has not yet been implemented"\n'),
        ]
        for option, version in (("--http1.1", "1.1"), ("--http2", "2")):
            for path, status, body in cases:
                with self.subTest(option=option, path=path):
                    r = self.curl(option, "--write-out", "\n%{http_code} %{http_version}",
                                  self.gw.url(path))
                    self.assertEqual(r.returncode, 0, r.stderr)
                    got_body, _, trailer = r.stdout.rpartition(b"\n")
                    self.assertEqual(trailer.decode(), f"{status} {version}")
                    self.assertEqual(got_body, body)

    def test_alpn_prefers_h2(self):
        for offer, chosen in (("h2,http/1.1", "h2"), ("http/1.1,h2", "h2"),
                              ("http/1.1", "http/1.1"), ("h2", "h2")):
            with self.subTest(offer=offer):
                hs = handshake(self.gw, "-alpn", offer)
                self.assertHandshake(hs)
                self.assertEqual(hs.alpn, chosen)

    def test_protocol_versions(self):
        for version, protocol in (("tls1", None), ("tls1_1", None), ("tls1_2", "TLSv1.2"),
                                  ("tls1_3", "TLSv1.3")):
            with self.subTest(version=version):
                hs = handshake(self.gw, *OLD_CLIENT[version])
                if protocol:
                    self.assertHandshake(hs, protocol)
                else:
                    self.assertRefused(hs)

    def test_tls12_cipher_suites(self):
        # One offered suite at a time: the listed ECDSA ones work, nothing else does.
        for suite in ("ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES128-GCM-SHA256",
                      "ECDHE-ECDSA-CHACHA20-POLY1305"):
            with self.subTest(suite=suite):
                self.assertHandshake(handshake(self.gw, "-tls1_2", "-cipher", suite),
                                     "TLSv1.2", suite)
        for suite in ("AES128-SHA256", "AES256-GCM-SHA384", "ECDHE-ECDSA-AES128-SHA256",
                      "ECDHE-ECDSA-AES256-SHA384", "ECDHE-ECDSA-AES256-SHA",
                      "ECDHE-ECDSA-AES128-CCM"):
            with self.subTest(suite=suite):
                self.assertRefused(handshake(self.gw, "-tls1_2", "-cipher", suite))

    def test_server_chooses_the_suite_by_its_own_order(self):
        cases = [
            ("ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
             "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"),
            ("ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256",
             "ECDHE-ECDSA-AES128-GCM-SHA256"),
        ]
        for offer, chosen in cases:
            with self.subTest(offer=offer):
                self.assertHandshake(handshake(self.gw, "-tls1_2", "-cipher", offer),
                                     "TLSv1.2", chosen)

    def test_p256_is_the_only_curve(self):
        for version in ("tls1_2", "tls1_3"):
            for groups in ("X25519", "P-384", "P-521", "X25519:P-384"):
                with self.subTest(version=version, groups=groups):
                    self.assertRefused(handshake(self.gw, f"-{version}", "-groups", groups))
            for groups in ("P-256", "X25519:P-256"):
                with self.subTest(version=version, groups=groups):
                    hs = handshake(self.gw, f"-{version}", "-groups", groups)
                    self.assertHandshake(hs)
                    self.assertIn("prime256v1", hs.temp_key)

    def test_many_concurrent_http2_streams(self):
        out = tempfile.mkdtemp(prefix="tolvane-it-h2-")
        self.addCleanup(shutil.rmtree, out, ignore_errors=True)
        args = []
        for i in range(200):
            args += ["--output", os.path.join(out, f"info-{i}"), self.gw.url(INFO)]
        r = self.curl("--http2", "--parallel", "--parallel-max", "50", "--no-progress-meter",
                      "--write-out", "%{http_code} %{http_version} %{num_connects}\n", *args)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.decode().splitlines()
        self.assertEqual(len(lines), 200)
        self.assertEqual({tuple(line.split()[:2]) for line in lines}, {("200", "2")})
        # All streams ran over one connection.
        self.assertEqual(sum(int(line.split()[2]) for line in lines), 1, lines)
        for i in range(200):
            with open(os.path.join(out, f"info-{i}"), "rb") as f:
                self.assertEqual(f.read(), serving.info_body(streaming=True))

    def test_large_download_arrives_intact(self):
        out = tempfile.mkdtemp(prefix="tolvane-it-big-")
        self.addCleanup(shutil.rmtree, out, ignore_errors=True)
        for option, version in (("--http2", "2"), ("--http1.1", "1.1")):
            with self.subTest(option=option):
                target = os.path.join(out, "big" + version)
                r = self.curl(option, "--output", target, "--write-out", "%{http_version}",
                              self.gw.url(BASE + "/v1/stream/big.ts"))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout.decode(), version)
                self.assertEqual(os.path.getsize(target), self.BIG)
                with open(target, "rb") as f:
                    self.assertEqual(hashlib.file_digest(f, "sha256").hexdigest(),
                                     self.big_sha256)
                os.remove(target)

    def test_http2_range_of_a_large_file(self):
        r = self.curl("--http2", "--range", "1000000-1000999", self.gw.url(
            BASE + "/v1/stream/big.ts"), "--write-out", "%{http_code}", "--output", "-")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.big, "rb") as f:
            f.seek(1000000)
            expected = f.read(1000)
        self.assertEqual(r.stdout, expected + b"206")


class RsaGatewayTest(TlsTestCase):
    @classmethod
    def setUpClass(cls):
        cls.gw = class_gateway(cls, lambda root: https_overrides("rsa.crt", "rsa.key"))

    def test_tls12_cipher_suites(self):
        for suite in ("ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES128-GCM-SHA256",
                      "ECDHE-RSA-CHACHA20-POLY1305"):
            with self.subTest(suite=suite):
                self.assertHandshake(handshake(self.gw, "-tls1_2", "-cipher", suite),
                                     "TLSv1.2", suite)
        for suite in ("AES256-GCM-SHA384", "DHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-SHA384",
                      "ECDHE-RSA-AES128-SHA", "ECDHE-ECDSA-AES256-GCM-SHA384"):
            with self.subTest(suite=suite):
                self.assertRefused(handshake(self.gw, "-tls1_2", "-cipher", suite))

    def test_server_chooses_the_suite_by_its_own_order(self):
        offer = ("ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
                 "ECDHE-RSA-AES256-GCM-SHA384")
        self.assertHandshake(handshake(self.gw, "-tls1_2", "-cipher", offer), "TLSv1.2",
                             "ECDHE-RSA-AES256-GCM-SHA384")

    def test_http2(self):
        r = serving.curl("--insecure", "--http2", "--write-out", "%{http_version}",
                         "--output", os.devnull, self.gw.url(INFO))
        self.assertEqual((r.returncode, r.stdout), (0, b"2"), r.stderr)


class VersionSettingsTest(TlsTestCase):
    """serverconfig.min_tls_version and max_tls_version; one gateway per pair."""

    CASES = [
        # (min, max, {client version: protocol or None when refused}, warned version)
        ("1.0", "1.3", {"tls1": None, "tls1_1": None, "tls1_2": "TLSv1.2"}, None),
        ("1.2", "1.2", {"tls1_1": None, "tls1_2": "TLSv1.2", "tls1_3": None}, None),
        ("1.3", "1.3", {"tls1_2": None, "tls1_3": "TLSv1.3"}, None),
        ("1.2", "2", {"tls1_2": "TLSv1.2", "tls1_3": "TLSv1.3"}, "2"),
        ("TLS1.2", "1.3", {"tls1_1": None, "tls1_2": "TLSv1.2"}, "TLS1.2"),
        # Both unrecognised: the minimum's warning first.
        ("low", "high", {"tls1_2": "TLSv1.2", "tls1_3": "TLSv1.3"}, ("low", "high")),
    ]

    def test_versions(self):
        for min_version, max_version, clients, warned in self.CASES:
            root = tempfile.mkdtemp(prefix="tolvane-it-")
            self.addCleanup(shutil.rmtree, root, ignore_errors=True)
            gw = serving.start_serving(os.path.join(root, "gw"), overrides=https_overrides(
                min_version=min_version, max_version=max_version))
            self.addCleanup(gw.kill)
            for client, protocol in clients.items():
                with self.subTest(min=min_version, max=max_version, client=client):
                    hs = handshake(gw, *OLD_CLIENT[client])
                    if protocol:
                        self.assertHandshake(hs, protocol)
                    else:
                        self.assertRefused(hs)
            with self.subTest(min=min_version, max=max_version, check="warning"):
                warnings = [m for m in gateway.messages(gateway.stderr_so_far(gw.proc),
                                                        "warning")
                            if m.startswith("Invalid server configuration for TLS mode")]
                if isinstance(warned, str):
                    warned = (warned,)
                self.assertEqual(warnings, [BAD_VERSION.format(w) for w in warned or ()])
            gw.kill()


class MutualTlsTest(TlsTestCase):
    @classmethod
    def setUpClass(cls):
        cls.gw = class_gateway(cls, lambda root: https_overrides(),
                               args=("--tls-ca", cert("ca.crt")))

    def test_client_certificates(self):
        cases = [
            ("none", (), False),
            ("signed by the authority", ("--cert", cert("client.crt"), "--key",
                                         cert("client.key")), True),
            ("self-signed", ("--cert", cert("rogue.crt"), "--key", cert("rogue.key")), False),
        ]
        for name, client, accepted in cases:
            for option in ("--http1.1", "--http2"):
                with self.subTest(client=name, option=option):
                    r = serving.curl("--insecure", option, *client, self.gw.url(INFO))
                    if accepted:
                        self.assertEqual(r.returncode, 0, r.stderr)
                        self.assertEqual(r.stdout, serving.info_body(streaming=False))
                    else:
                        self.assertNotEqual(r.returncode, 0)
                        self.assertEqual(r.stdout, b"")

    def test_tls12_handshake_needs_a_client_certificate(self):
        self.assertRefused(handshake(self.gw, "-tls1_2"))
        self.assertHandshake(handshake(self.gw, "-tls1_2", "-cert", cert("client.crt"),
                                       "-key", cert("client.key")))


class OptionCertificateTest(TlsTestCase):
    """--tls-certificate and --tls-key name an RSA pair; the configuration an ECDSA one."""

    @classmethod
    def setUpClass(cls):
        cls.gw = class_gateway(cls, lambda root: https_overrides(), args=(
            "--tls-certificate", cert("rsa.crt"), "--tls-key", cert("rsa.key")))

    def test_configuration_certificate_is_served(self):
        hs = handshake(self.gw, "-tls1_2")
        self.assertHandshake(hs, "TLSv1.2", "ECDHE-ECDSA-AES256-GCM-SHA384")
        self.assertIn("gateway-ec", hs.subject)

    def test_option_certificate_is_not_served(self):
        for args in (("-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"),
                     ("-tls1_3", "-sigalgs", "rsa_pss_rsae_sha256")):
            with self.subTest(args=args):
                hs = handshake(self.gw, *args)
                self.assertRefused(hs)


class StartFailuresTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tolvane-it-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)

    def run_start(self, overrides, *args):
        inst = gateway.make_install(tempfile.mkdtemp(dir=self.root), overrides=overrides)
        return inst, gateway.run(inst, ["start", *args])

    def assertLastPlainLine(self, r, message_regex):
        self.assertEqual(r.returncode, 1, r.stderr)
        last = r.stderr.splitlines()[-1]
        self.assertRegex(last, gateway.plain_pattern(message_regex))

    def test_ca_files_without_certificates(self):
        for name in ("empty.pem", "garbage.pem", "ec.key"):
            with self.subTest(ca=name):
                _, r = self.run_start(https_overrides(), "--tls-ca", cert(name))
                self.assertLastPlainLine(r, re.escape("cannot parse CA certificate"))

    def test_option_files_that_cannot_be_read(self):
        missing = os.path.join(self.root, "missing.pem")
        for args in (("--tls-ca", missing),
                     ("--tls-certificate", missing, "--tls-key", cert("ec.key")),
                     ("--tls-certificate", cert("garbage.pem"), "--tls-key", cert("ec.key"))):
            with self.subTest(args=args):
                _, r = self.run_start(https_overrides(), *args)
                self.assertLastPlainLine(r, ".*" + re.escape(args[1]) + ".*")

    def test_configured_certificates_that_cannot_be_used(self):
        missing = os.path.join(self.root, "missing.crt")
        cases = [
            ("ec.crt", missing, NO_FILE.format(missing, "/conf/cert/server.key")),
            (missing, "ec.key", NO_FILE.format(missing, "/conf/cert/server.crt")),
            ("garbage.pem", "ec.key", LOAD_FAILED.format(cert("garbage.pem"), cert("ec.key"))),
            ("ec.crt", "garbage.pem", LOAD_FAILED.format(cert("ec.crt"), cert("garbage.pem"))),
            ("ec.crt", "rsa.key", LOAD_FAILED.format(cert("ec.crt"), cert("rsa.key"))),
            ("rsa.key", "rsa.key", LOAD_FAILED.format(cert("rsa.key"), cert("rsa.key"))),
        ]
        for crt, key, template in cases:
            with self.subTest(cert=crt, key=key):
                _, r = self.run_start(https_overrides(crt, key))
                self.assertEqual(r.returncode, 1, r.stderr)
                entries = gateway.log_entries(r.stderr)
                self.assertEqual(entries[-1]["level"], "fatal", r.stderr)
                self.assertRegex(entries[-1]["msg"],
                                 re.compile("^" + gateway.message_regex(template) + "$",
                                            re.DOTALL))
                self.assertNotIn("Serving kestil tolvane", r.stderr)


if __name__ == "__main__":
    unittest.main()
