"""A small WebSocket client (RFC 6455) on the standard library, for the upload tests: the
handshake, masked frames (optionally fragmented), reading whole messages and the close frame."""

import base64
import hashlib
import os
import socket
import ssl
import struct

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
TEXT, BINARY, CLOSE, PING, PONG = 1, 2, 8, 9, 10


class HandshakeRefused(Exception):
    def __init__(self, status, body):
        super().__init__(f"handshake refused: {status}")
        self.status = status
        self.body = body


class Closed(Exception):
    """The server sent a close frame; code is its status code (None when it had none)."""

    def __init__(self, code, reason=b""):
        super().__init__(f"closed with {code}")
        self.code = code
        self.reason = reason


class WebSocket:
    def __init__(self, host, port, path, origin=None, tls=False, timeout=60, extra_headers=None):
        raw = socket.create_connection((host, port), timeout=timeout)
        if tls:
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            context.set_alpn_protocols(["http/1.1"])
            raw = context.wrap_socket(raw, server_hostname=host)
        self.sock = raw
        self.buffer = b""
        key = base64.b64encode(os.urandom(16)).decode()
        lines = [f"GET {path} HTTP/1.1", f"Host: {host}:{port}", "Upgrade: websocket",
                 "Connection: Upgrade", f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13"]
        if origin:
            lines.append(f"Origin: {origin}")
        for name, value in (extra_headers or {}).items():
            lines.append(f"{name}: {value}")
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        head = self._read_until(b"\r\n\r\n")
        status = int(head.split(b" ", 2)[1])
        if status != 101:
            body = self.buffer
            try:
                while True:
                    chunk = self.sock.recv(65536)
                    if not chunk:
                        break
                    body += chunk
            except OSError:
                pass
            self.sock.close()
            raise HandshakeRefused(status, body)
        accept = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()
        if accept.encode() not in head:
            raise RuntimeError("wrong Sec-WebSocket-Accept")

    def _read_until(self, marker):
        while marker not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("connection closed during the handshake")
            self.buffer += chunk
        head, self.buffer = self.buffer.split(marker, 1)
        return head

    def _read_exact(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(max(65536, n - len(self.buffer)))
            if not chunk:
                raise ConnectionError("connection closed")
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def send_frame(self, opcode, payload, fin=True):
        header = bytes([(0x80 if fin else 0) | opcode])
        n = len(payload)
        if n < 126:
            header += bytes([0x80 | n])
        elif n < 65536:
            header += bytes([0x80 | 126]) + struct.pack("!H", n)
        else:
            header += bytes([0x80 | 127]) + struct.pack("!Q", n)
        mask = os.urandom(4)
        if n:
            body = (int.from_bytes(payload, "big") ^
                    int.from_bytes((mask * (n // 4 + 1))[:n], "big")).to_bytes(n, "big")
        else:
            body = b""
        self.sock.sendall(header + mask + body)

    def send_text(self, text):
        self.send_frame(TEXT, text.encode() if isinstance(text, str) else text)

    def send_binary(self, data, fragment=None):
        """One binary message; with fragment, sent as frames of that many bytes."""
        if not fragment or len(data) <= fragment:
            self.send_frame(BINARY, data)
            return
        pieces = [data[i:i + fragment] for i in range(0, len(data), fragment)]
        for i, piece in enumerate(pieces):
            self.send_frame(BINARY if i == 0 else 0, piece, fin=i == len(pieces) - 1)

    def receive(self):
        """The next whole message as (opcode, bytes); raises Closed on a close frame."""
        opcode, message = None, b""
        while True:
            b0, b1 = self._read_exact(2)
            op, fin, n = b0 & 0x0F, b0 & 0x80, b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", self._read_exact(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._read_exact(8))[0]
            payload = self._read_exact(n)
            if op == CLOSE:
                code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
                raise Closed(code, payload[2:])
            if op == PING:
                self.send_frame(PONG, payload)
                continue
            if op == PONG:
                continue
            if op != 0:
                opcode = op
            message += payload
            if fin:
                return opcode, message

    def receive_text(self):
        opcode, data = self.receive()
        if opcode != TEXT:
            raise AssertionError(f"expected a text message, got opcode {opcode}")
        return data.decode()

    def close(self, code=1000):
        try:
            self.send_frame(CLOSE, struct.pack("!H", code))
        except OSError:
            pass
        self.sock.close()

    def abort(self):
        """Hangs up without a close frame."""
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
