"""Helpers of bench/download_throughput.sh.

  pipe-server               Listens on a loopback port and prints it, reads the head of one
                            file in stdio-tar form ("File: name", "Size: n", blank line) from
                            standard input, a pipe from the transfer client, answers one HTTP
                            request with a 200 head for n bytes and then moves the n bytes from
                            the pipe into the socket with splice(2): no copy through user space,
                            so no server that reads the pipe itself can be faster. Exit status 1
                            when the pipe ended early or did not start with a file head.
  text DIR COUNT MIB        Writes COUNT files of MIB MiB of log-like text, DIR/t00.txt ...; the
                            files differ from each other and compress like server logs.
"""

import fcntl
import os
import random
import socket
import sys

MIB = 1 << 20


def read_file_head():
    """The size in a stdio-tar file head on standard input, and the data read past the head."""
    data = b""
    while b"\n\n" not in data:
        chunk = os.read(0, 65536)
        if not chunk:
            return None, b""
        data += chunk
    head, rest = data.split(b"\n\n", 1)
    sizes = [line[len(b"Size: "):] for line in head.split(b"\n") if line.startswith(b"Size: ")]
    if len(sizes) != 1:
        return None, b""
    return int(sizes[0]), rest


def pipe_server():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    # The transfer client enlarges its output pipe itself; this keeps it so for any producer.
    try:
        fcntl.fcntl(0, fcntl.F_SETPIPE_SZ, MIB)
    except OSError:
        pass
    size, rest = read_file_head()
    if size is None:
        return 1
    rest = rest[:size]
    conn, _ = listener.accept()
    listener.close()
    request = b""
    while b"\r\n\r\n" not in request:
        chunk = conn.recv(4096)
        if not chunk:
            return 1
        request += chunk
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                 b"Content-Length: %d\r\nConnection: close\r\n\r\n" % size + rest)
    left = size - len(rest)
    out = conn.fileno()
    while left > 0:
        n = os.splice(0, out, min(left, MIB), flags=os.SPLICE_F_MOVE | os.SPLICE_F_MORE)
        if n == 0:
            break
        left -= n
    conn.shutdown(socket.SHUT_WR)
    conn.close()
    return 1 if left else 0


def text_pool(size):
    """Log-like lines: timestamps, levels, a small vocabulary, ids and numbers."""
    rnd = random.Random(20240517)
    letters = "abcdefghijklmnopqrstuvwxyz"
    words = ["".join(rnd.choice(letters) for _ in range(rnd.randint(2, 10))) for _ in range(400)]
    levels = ["INFO", "INFO", "INFO", "DEBUG", "WARN", "ERROR"]
    lines = []
    total = 0
    second = 0
    while total < size:
        second += rnd.randint(0, 2)
        line = (f"2024-05-17T{second // 3600 % 24:02d}:{second // 60 % 60:02d}:{second % 60:02d}."
                f"{rnd.randint(0, 999):03d}Z {rnd.choice(levels)} [worker-{rnd.randint(1, 16)}] "
                + " ".join(rnd.choice(words) for _ in range(rnd.randint(4, 14)))
                + f" id={rnd.getrandbits(48):012x} bytes={rnd.randint(0, 1 << 20)}\n")
        lines.append(line)
        total += len(line)
    return "".join(lines).encode()


def text_files(directory, count, mib):
    pool = text_pool(16 * MIB)
    size = mib * MIB
    os.makedirs(directory, exist_ok=True)
    for i in range(count):
        # A different rotation of the pool per file; its repeats lie far outside Deflate's window.
        start = (i * 1_000_003) % len(pool)
        rotated = pool[start:] + pool[:start]
        with open(os.path.join(directory, f"t{i:02d}.txt"), "wb") as f:
            left = size
            while left > 0:
                piece = rotated[:left]
                f.write(piece)
                left -= len(piece)
    return 0


def main(argv):
    if argv == ["pipe-server"]:
        return pipe_server()
    if len(argv) == 4 and argv[0] == "text":
        return text_files(argv[1], int(argv[2]), int(argv[3]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
