"""A serving gateway for tests that talk HTTP to it, and the clients they use."""

import http.client
import json
import os
import signal
import socket
import ssl
import subprocess

import gateway

HERE = os.path.dirname(os.path.abspath(__file__))
API_JSON = os.path.join(HERE, "..", "..", "spec", "api.json")

BASE = "/kestil/tolvane"
INFO = BASE + "/v1/info"


def api_title():
    with open(API_JSON, encoding="utf-8") as f:
        return json.load(f)["info"]["title"]


def info_body(streaming):
    """The exact bytes of the info answer: compact JSON, keys in order, one line end."""
    endpoints = ('"/kestil/tolvane/v1/info","/kestil/tolvane/v1/upload",'
                 '"/kestil/tolvane/v1/download"')
    if streaming:
        endpoints += ',"/kestil/tolvane/v1/start-stream","/kestil/tolvane/v1/stream"'
    text = ('{"download_endpoint":"/kestil/tolvane/v1/download","endpoints":[' + endpoints +
            '],"name":' + json.dumps(api_title()) +
            ',"upload_endpoint":"/kestil/tolvane/v1/upload","version":"2.2.0"}\n')
    return text.encode()


def fake_ffmpeg_dir(parent):
    """A directory holding an executable named ffmpeg: all that enabling streaming checks."""
    path = os.path.join(parent, "ffmpeg-bin")
    os.makedirs(path, exist_ok=True)
    ffmpeg = os.path.join(path, "ffmpeg")
    gateway.write_file(ffmpeg, "#!/bin/sh\nexit 0\n")
    os.chmod(ffmpeg, 0o755)
    return path


def streaming_overrides(parent):
    return {"streamconfig.stream_enabled": "true",
            "streamconfig.dir": fake_ffmpeg_dir(parent),
            "streamconfig.file_dir": "{root}/var/stream"}


class Served:
    """One gateway started with `start` and serving on the port that it reported."""

    def __init__(self, inst, proc, scheme, host, port):
        self.inst = inst
        self.proc = proc
        self.scheme = scheme
        self.host = host  # IPv6 hosts keep their brackets, ready for a URL
        self.port = port

    @property
    def address(self):
        return self.host.strip("[]")

    def url(self, path):
        return f"{self.scheme}://{self.host}:{self.port}{path}"

    @property
    def stream_dir(self):
        return os.path.join(self.inst.root, "var", "stream")

    def connection(self, timeout=gateway.WAIT_SECONDS):
        if self.scheme == "https":
            return http.client.HTTPSConnection(self.address, self.port, timeout=timeout,
                                               context=insecure_tls())
        return http.client.HTTPConnection(self.address, self.port, timeout=timeout)

    def request(self, method, path, headers=None, body=None):
        """One request on a connection of its own; returns (status, headers, body bytes)."""
        conn = self.connection()
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, resp.headers, resp.read()
        finally:
            conn.close()

    def raw(self, data, timeout=gateway.WAIT_SECONDS):
        """Sends bytes on a fresh TCP connection, half-closes it and reads until the gateway
        closes; returns what came back (a reset after the answer keeps what was read)."""
        with socket.create_connection((self.address, self.port), timeout=timeout) as s:
            try:
                s.sendall(data)
                s.shutdown(socket.SHUT_WR)
            except OSError:
                pass  # the gateway may close before reading everything; its answer still counts
            return read_to_end(s)

    def alive(self):
        return self.proc.poll() is None

    def stop(self, sig=signal.SIGTERM):
        """Asks for a graceful shutdown; returns (returncode, stdout, stderr)."""
        self.proc.send_signal(sig)
        return gateway.finish(self.proc)

    def kill(self):
        gateway.kill_quietly(self.proc)


def start_serving(root, overrides=None, args=(), with_spec=True, kestil_conf=None, env=None):
    """Lays out an install tree in root, starts the gateway and waits until it serves."""
    inst = gateway.make_install(root, overrides=overrides, with_spec=with_spec,
                                kestil_conf=kestil_conf)
    proc = gateway.start_background(inst, args, env=env)
    try:
        scheme, host, port = gateway.wait_serving(inst, proc)
    except BaseException:
        gateway.kill_quietly(proc)
        raise
    return Served(inst, proc, scheme, host, port)


def read_to_end(sock):
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk


def split_response(data):
    """(status, headers as a list of (lower-case name, value), body) of one raw HTTP/1.1 answer."""
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append((name.strip().lower(), value.strip()))
    return status, headers, body


def tls_overrides(directory):
    """Makes a self-signed P-256 certificate for localhost in directory; returns the settings that
    serve HTTPS with it."""
    crt, key = os.path.join(directory, "gw.crt"), os.path.join(directory, "gw.key")
    subprocess.run(["openssl", "req", "-x509", "-nodes", "-days", "2", "-newkey", "ec",
                    "-pkeyopt", "ec_paramgen_curve:P-256", "-keyout", key, "-out", crt,
                    "-subj", "/CN=localhost"], check=True, capture_output=True,
                   timeout=gateway.WAIT_SECONDS)
    return {"serverconfig.scheme": "https", "serverconfig.cert": crt, "serverconfig.key": key}


def insecure_tls():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def curl(*args, timeout=gateway.WAIT_SECONDS):
    """Runs curl quietly (errors still shown); returns the CompletedProcess with bytes output."""
    return subprocess.run(["curl", "--silent", "--show-error", "--noproxy", "*", *args],
                          capture_output=True, timeout=timeout, env=gateway.child_env())
