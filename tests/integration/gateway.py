"""Runs the installed gateway binary from a private install tree per test.

The binary finds its configuration and PID file beside its own resolved path, so every test
gets a copy of the executable in a fresh directory with its own properties files and a
transfer-client directory that passes the start-up checks.
"""

import os
import re
import select
import shutil
import signal
import socket
import subprocess
import threading
import time

BINARY = "kestil-tolvane-server"
WAIT_SECONDS = 60  # upper bound for any single wait; never an assertion on speed

_PLAIN_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


def installed_dir():
    path = os.environ.get("TOLVANE_INSTALL_DIR")
    if not path:
        raise RuntimeError("TOLVANE_INSTALL_DIR must name an install tree of the gateway")
    return path


def default_properties(root):
    """Every key, with values that pass the start-up checks and paths inside root."""
    return {
        "serverconfig.scheme": "http",
        "serverconfig.host": "127.0.0.1",
        "serverconfig.port": "0",
        "serverconfig.cert": f"{root}/config/cert/server.crt",
        "serverconfig.key": f"{root}/config/cert/server.key",
        "serverconfig.cors": '["*"]',
        "serverconfig.inbound_data_timeout": "60",
        "serverconfig.min_tls_version": "1.2",
        "serverconfig.max_tls_version": "1.3",
        "serverconfig.sys_log_disabled": "true",
        "serverconfig.metrics_address": "",
        "transferconfig.zip_compression": "1",
        "transferconfig.source_file_list_tmpdir": f"{root}/var/source-file-lists",
        "transferconfig.cap_transfer_policy": "",
        "transferconfig.cap_max_transfer_rate": "0",
        "transferconfig.cap_min_transfer_rate": "0",
        "transferconfig.scp_passphrase": "",
        # 0 keeps parallel test runs from competing for one management port.
        "transferconfig.management_server_port": "0",
        "transferconfig.authorized_olvo_nodes": '["*"]',
        "transferconfig.store": "memory",
        "transferconfig.redis_url": "redis://127.0.0.1:6379/0",
        "transferconfig.redis_key_prefix": "kestil-tolvane:spec:",
        "transferconfig.transfer_spec_ttl": "86400",
        "transferconfig.redis_secret_key": "",
        "transferconfig.redis_pool_size": "16",
        "transferconfig.redis_command_timeout": "2000",
        "transferconfig.redis_tls_ca_file": "",
        "trenkconfig.dir": f"{root}/trenk",
        "trenkconfig.private_key_path": f"{root}/trenk/kestilweb_id.openssh",
        "trenkconfig.debug_enabled": "false",
        "trenkconfig.log_dir": f"{root}/var/log/trenk",
        "trenkconfig.destination_root_dir": "/",
        "trenkconfig.send_stdio_tar_total_bytes_and_files": "false",
        "trenkconfig.run_as_user": "nobody",
        "trenkconfig.run_as_group": "nogroup",
        "streamconfig.stream_enabled": "false",
        "streamconfig.dir": "/usr/bin",
        "streamconfig.file_dir": f"{root}/var/stream",
        "streamconfig.stream_options": '["-c:v","libx264","-f","hls"]',
    }


def properties_text(values):
    """Properties-file text for a dict; backslashes and line ends are escaped."""
    lines = []
    for key, value in values.items():
        value = value.replace("\\", "\\\\").replace("\n", "\\n")
        lines.append(f"{key}={value}\n")
    return "".join(lines)


class Install:
    """Paths of one private install tree."""

    def __init__(self, root):
        self.root = root
        self.binary = os.path.join(root, BINARY)
        self.config_dir = os.path.join(root, "config")
        self.default_file = os.path.join(self.config_dir, "default.properties")
        self.override_file = os.path.join(self.config_dir, "gatewayconfig.properties")
        self.pid_file = os.path.join(self.config_dir, "tolvane.pid")
        self.trenk_dir = os.path.join(root, "trenk")


def make_install(root, overrides=None, override_file_text=None, remove_keys=(), with_spec=False,
                 kestil_conf=None):
    """Lays out an install tree in root.

    overrides change values of the default file ("{root}" in a value is replaced by root),
    remove_keys leaves keys out of it, override_file_text is written as the override file.
    with_spec copies the documentation files (spec/) that the listener serves.
    kestil_conf is the local transfer client's settings text (its remote root, simulations).
    """
    inst = Install(root)
    source = installed_dir()
    os.makedirs(inst.config_dir, exist_ok=True)
    # A copy, not a link: the binary resolves its own path to find its configuration.
    shutil.copy2(os.path.join(source, BINARY), inst.binary)
    if with_spec:
        shutil.copytree(os.path.join(source, "spec"), os.path.join(root, "spec"))
    os.makedirs(inst.trenk_dir, exist_ok=True)
    shutil.copy2(os.path.join(source, "trenk-local", "trenk"),
                 os.path.join(inst.trenk_dir, "trenk"))
    with open(os.path.join(inst.trenk_dir, "kestil.conf"), "w") as f:
        f.write(kestil_conf or "# local transfer client settings\n")
    with open(os.path.join(inst.trenk_dir, "kestilweb_id.openssh"), "w") as f:
        f.write("0123456789abcdef\n")
    values = default_properties(root)
    for key, value in (overrides or {}).items():
        values[key] = value.replace("{root}", root)
    for key in remove_keys:
        values.pop(key, None)
    write_file(inst.default_file, properties_text(values))
    if override_file_text is not None:
        write_file(inst.override_file, override_file_text.replace("{root}", root))
    return inst


def write_file(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def read_file(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def child_env(extra=None):
    """A small, predictable environment: the CLI options also read HOST, PORT and TLS_*."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
    # Sanitizer builds report where the run asks them to.
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    env.update(extra or {})
    return env


def run(inst, args, env=None, timeout=WAIT_SECONDS):
    """Runs the gateway to its end; returns the CompletedProcess with text output."""
    result = subprocess.run(
        [inst.binary, *args],
        env=child_env(env),
        stdin=subprocess.DEVNULL,
        capture_output=True,
        timeout=timeout,
        encoding="utf-8",
        errors="backslashreplace",
        cwd=inst.root,
    )
    check_sanitizer_reports(result.stderr)
    return result


def start_background(inst, args=(), env=None, umask=None):
    """Starts `start` in the background with its output captured through pipes."""
    preexec = (lambda: os.umask(umask)) if umask is not None else None
    return subprocess.Popen(
        [inst.binary, "start", *args],
        env=child_env(env),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        encoding="utf-8",
        errors="backslashreplace",
        cwd=inst.root,
        preexec_fn=preexec,
    )


def _caught_signals(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return int(line.split()[1], 16)
    except OSError:
        pass
    return 0


def wait_ready(inst, proc, timeout=WAIT_SECONDS):
    """Waits until `start` has written its PID file and handles SIGINT and SIGTERM.

    There is no listener to probe yet; a signal sent before the handlers exist would kill the
    process with the default action instead of shutting it down.
    """
    wanted = (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1))
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            out, err = proc.communicate(timeout=timeout)
            raise AssertionError(f"gateway ended early with {proc.returncode}:\n{out}\n{err}")
        try:
            written = read_file(inst.pid_file) == str(proc.pid)
        except OSError:
            written = False
        if written and _caught_signals(proc.pid) & wanted == wanted:
            return
        time.sleep(0.02)
    raise AssertionError("gateway did not become ready")


_SERVING = re.compile(r'msg="Serving kestil tolvane at (https?)://(\[[^\]]*\]|[^:"]*):(\d+)"')


class _Drain:
    """Keeps reading a gateway's output pipes once it serves, so that a chatty gateway never
    blocks on a full pipe while a test talks to it."""

    def __init__(self, proc, early_stderr):
        self.stderr = [early_stderr]
        self.stdout = []
        self.threads = [
            threading.Thread(target=self._pump, args=(proc.stderr.fileno(), self.stderr),
                             daemon=True),
            threading.Thread(target=self._pump, args=(proc.stdout.fileno(), self.stdout),
                             daemon=True),
        ]
        for t in self.threads:
            t.start()

    @staticmethod
    def _pump(fd, chunks):
        while True:
            try:
                data = os.read(fd, 65536)
            except OSError:
                return
            if not data:
                return
            chunks.append(data)

    def join(self, timeout):
        for t in self.threads:
            t.join(timeout)

    @staticmethod
    def text(chunks):
        return b"".join(chunks).decode("utf-8", errors="backslashreplace")


def wait_serving(inst, proc, timeout=WAIT_SECONDS):
    """Waits for the "Serving kestil tolvane at" line; returns (scheme, host, port).

    The host keeps its brackets when it is an IPv6 address. From then on the output pipes are
    drained in the background: use finish() or stderr_so_far() to read them, not proc.stderr.
    inst is not needed (the line is the only sign of a listener); it mirrors wait_ready.
    """
    fd = proc.stderr.fileno()
    seen = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            data = os.read(fd, 65536)
            if not data:
                proc.wait(timeout=timeout)
                out = proc.stdout.read()
                raise AssertionError(f"gateway ended early with {proc.returncode}:\n{out}\n"
                                     f"{seen.decode('utf-8', 'backslashreplace')}")
            seen += data
            match = _SERVING.search(seen.decode("utf-8", errors="backslashreplace"))
            if match:
                proc.drain = _Drain(proc, seen)
                return match.group(1), match.group(2), int(match.group(3))
    raise AssertionError("gateway did not start serving:\n" +
                         seen.decode("utf-8", errors="backslashreplace"))


def stderr_so_far(proc):
    """What a serving gateway has written to stderr up to now."""
    return _Drain.text(list(proc.drain.stderr))


def wait_for_log(proc, pattern, timeout=WAIT_SECONDS):
    """Waits until what a serving gateway wrote to stderr matches the pattern; False when the
    time ran out first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if re.search(pattern, stderr_so_far(proc)):
            return True
        time.sleep(0.05)
    return False


def free_port():
    """A loopback TCP port free at the time of asking."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def finish(proc, timeout=WAIT_SECONDS):
    """Waits for a background gateway to end; returns (returncode, stdout, stderr)."""
    drain = getattr(proc, "drain", None)
    if drain is None:
        out, err = proc.communicate(timeout=timeout)
        check_sanitizer_reports(err)
        return proc.returncode, out, err
    proc.wait(timeout=timeout)
    drain.join(timeout)
    proc.stdout.close()
    proc.stderr.close()
    err = _Drain.text(drain.stderr)
    check_sanitizer_reports(err)
    return proc.returncode, _Drain.text(drain.stdout), err


def kill_quietly(proc):
    """tearDown helper: make sure a background gateway is gone."""
    if proc.poll() is None:
        proc.kill()
    try:
        finish(proc)
    except (subprocess.TimeoutExpired, ValueError):
        pass


# --- log output -------------------------------------------------------------------------------

_ESCAPES = {"a": "\a", "b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t", "v": "\v",
            '"': '"', "\\": "\\"}


def parse_logfmt(line):
    """Parses one structured log line into an ordered dict of key -> value.

    Keys run up to "=" and may hold blanks ("server config"); a value is bare up to the next
    blank or double-quoted with backslash escapes. Raises ValueError on anything else.
    """
    pairs = {}
    i, n = 0, len(line)
    while i < n:
        eq = line.find("=", i)
        if eq <= i:
            raise ValueError(f"no key at {i}: {line!r}")
        key = line[i:eq]
        i = eq + 1
        if i < n and line[i] == '"':
            i += 1
            value = []
            while True:
                if i >= n:
                    raise ValueError(f"unterminated quote: {line!r}")
                c = line[i]
                if c == '"':
                    i += 1
                    break
                if c != "\\":
                    value.append(c)
                    i += 1
                    continue
                e = line[i + 1:i + 2]
                if e in _ESCAPES:
                    value.append(_ESCAPES[e])
                    i += 2
                elif e in ("x", "u", "U"):
                    width = {"x": 2, "u": 4, "U": 8}[e]
                    code = int(line[i + 2:i + 2 + width], 16)
                    value.append(chr(0xDC00 + code) if e == "x" and code >= 0x80 else chr(code))
                    i += 2 + width
                else:
                    raise ValueError(f"bad escape at {i}: {line!r}")
            pairs[key] = "".join(value)
        else:
            end = line.find(" ", i)
            end = n if end < 0 else end
            pairs[key] = line[i:end]
            i = end
        if i < n:
            if line[i] != " ":
                raise ValueError(f"no blank after value at {i}: {line!r}")
            i += 1
    return pairs


def log_entries(stderr):
    """The structured entries of an output, in order (plain-log lines are left out)."""
    return [parse_logfmt(line) for line in stderr.splitlines() if line.startswith("time=")]


def messages(stderr, level=None):
    return [e.get("msg", "") for e in log_entries(stderr) if level is None or e["level"] == level]


def is_plain_line(line):
    return bool(_PLAIN_LINE.match(line))


def plain_pattern(message_regex):
    """Regex for a plain-log line: local date and time, a blank, then the message."""
    return re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} " + message_regex + r"$",
                      re.MULTILINE | re.DOTALL)


def message_regex(template):
    """Escapes a message template; "<ERR>" stands for an error text the system supplies."""
    return ".*".join(re.escape(part) for part in template.split("<ERR>"))


# What a running gateway process holds, read from /proc.
def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))


def rss_kib(pid):
    """Resident size of a process."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmRSS for {pid}")


def sanitized():
    """Whether this run is of the sanitizer build, whose memory figures mean little."""
    return "ASAN_OPTIONS" in os.environ


# What the sanitizers write to a standard error (the gateway's own, or a transfer client's that
# the gateway logs): UndefinedBehaviorSanitizer beside AddressSanitizer writes only there.
_SANITIZER_REPORT = re.compile(r"runtime error: |ERROR: (Address|Leak|UndefinedBehavior)Sanitizer")


def check_sanitizer_reports(stderr):
    match = _SANITIZER_REPORT.search(stderr or "")
    if match:
        start = max(0, match.start() - 200)
        raise AssertionError("sanitizer report in the gateway's output:\n" +
                             stderr[start:match.start() + 4000])


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold blanks; the fields after it are fixed.
        if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
            found.append(int(entry))
    return found
