"""Structured log lines on standard error, and forwarding to the local system logger."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import gateway

HERE = os.path.dirname(os.path.abspath(__file__))
LOCAL2 = 18 << 3
SEVERITY = {"fatal": 2, "panic": 2, "error": 3, "warning": 4, "info": 6}
HEAD_KEYS = ("time", "level", "msg", "func", "file")
_SYSLOG_LINE = re.compile(
    r"^<(?P<pri>\d+)>[A-Z][a-z]{2} [ \d]\d \d{2}:\d{2}:\d{2} (?P<tag>[^:\[]+)\[(?P<pid>\d+)\]: "
    r"(?P<content>.*)$", re.DOTALL)
_BARE = re.compile(r"[A-Za-z0-9+\-./@^_]*")
_QUOTE_ESCAPES = {'"': '\\"', "\\": "\\\\", "\a": "\\a", "\b": "\\b", "\f": "\\f", "\n": "\\n",
                  "\r": "\\r", "\t": "\\t", "\v": "\\v"}


def render_value(value):
    """The expected written form of a value: bare or double-quoted with backslash escapes."""
    if _BARE.fullmatch(value):
        return value
    out = []
    for c in value:
        if c in _QUOTE_ESCAPES:
            out.append(_QUOTE_ESCAPES[c])
        elif ord(c) < 0x20 or ord(c) == 0x7F:
            out.append(f"\\x{ord(c):02x}")
        else:
            out.append(c)
    return '"' + "".join(out) + '"'


def root_and_unshare_work():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                           capture_output=True, timeout=gateway.WAIT_SECONDS)
    return probe.returncode == 0


class StandardErrorTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tolvane-it-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)

    def run_gateway(self):
        # A directory name with a blank, quotes, a backslash, a tab and a non-ASCII letter
        # reaches the log inside messages and fields.
        self.odd_dir = os.path.join(self.root, 'lists "q" b\\c\td-\u00e9')
        inst = gateway.make_install(
            self.root, overrides={"transferconfig.source_file_list_tmpdir": self.odd_dir})
        r = gateway.run(inst, ["check-config"])
        self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def test_caller_fields_after_logger_set_up(self):
        r = self.run_gateway()
        entries = gateway.log_entries(r.stderr)
        msgs = [e["msg"] for e in entries]
        set_up = msgs.index("Configure Logger")
        for entry in entries[:set_up + 1]:
            self.assertNotIn("func", entry, entry)
            self.assertNotIn("file", entry, entry)
        self.assertGreater(len(entries), set_up + 1)
        for entry in entries[set_up + 1:]:
            self.assertTrue(entry.get("func"), entry)
            self.assertRegex(entry.get("file", ""), r"^\S+:\d+$")

    def test_pairs_are_ordered_and_quoted_by_the_rule(self):
        r = self.run_gateway()
        lines = [line for line in r.stderr.splitlines() if line.startswith("time=")]
        self.assertTrue(lines)
        for line in lines:
            entry = gateway.parse_logfmt(line)
            keys = list(entry)
            head = [k for k in HEAD_KEYS if k in entry]
            self.assertEqual(keys[:len(head)], head, line)
            self.assertEqual(keys[len(head):], sorted(keys[len(head):]), line)
            self.assertIn(entry["level"], ("info", "warning"), line)
            # Written again by the rule, the entry must give back the very same line.
            self.assertEqual(" ".join(f"{k}={render_value(v)}" for k, v in entry.items()), line)

    def test_odd_characters_round_trip(self):
        r = self.run_gateway()
        self.assertIn(f"Removing temporary source file list {self.odd_dir}",
                      gateway.messages(r.stderr, "info"))
        self.assertIn(f"SourceFileListTmpDir - ({self.odd_dir})",
                      [e for e in gateway.log_entries(r.stderr)
                       if e.get("msg") == "Final Confguration Loaded"][0]["transfer config"])
        self.assertRegex(r.stderr, r'(?m)^time="[^"]+" level=info msg="Configure Logger"$')


@unittest.skipUnless(root_and_unshare_work(), "needs root and a private mount namespace")
class SyslogTest(unittest.TestCase):
    """The gateway runs in a mount namespace whose /dev and /run are empty tmpfs mounts."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tolvane-it-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)

    def scenario(self, mode):
        inst = gateway.make_install(tempfile.mkdtemp(dir=self.root),
                                    overrides={"serverconfig.sys_log_disabled": "false"})
        workdir = tempfile.mkdtemp(dir=self.root)
        ns = subprocess.run(
            ["unshare", "-m", "--propagation", "private", sys.executable,
             os.path.join(HERE, "ns_scenarios.py"), "syslog", mode, inst.root, workdir],
            capture_output=True, text=True, timeout=gateway.WAIT_SECONDS * 3,
            env=gateway.child_env())
        if ns.returncode != 0:
            self.fail(f"scenario failed:\n{ns.stdout}\n{ns.stderr}")
        return inst, json.loads(ns.stdout)

    def test_entries_go_to_the_system_logger_only(self):
        inst, result = self.scenario("listen")
        self.assertEqual(result["returncode"], 0, result["stderr"])
        self.assertEqual(result["stdout"], "")

        entries = []
        for datagram in result["datagrams"]:
            match = _SYSLOG_LINE.match(datagram)
            self.assertIsNotNone(match, datagram)
            self.assertEqual(match["tag"], "tolvane")
            self.assertEqual(int(match["pid"]), result["pid"])
            entry = gateway.parse_logfmt(match["content"])
            self.assertEqual(int(match["pri"]), LOCAL2 + SEVERITY[entry["level"]], datagram)
            self.assertIn("func", entry)
            self.assertIn("file", entry)
            entries.append(entry)

        msgs = [e["msg"] for e in entries]
        self.assertEqual(msgs[0], "Configure Transfer Manager")
        for expected in ("Gateway Config Initialization Complete.", "Shutting down... "):
            self.assertIn(expected, msgs)
        raw = [d.split(">", 1)[0] + ">" for d in result["datagrams"]]
        self.assertIn("<150>", raw)
        self.assertIn("<148>", raw)

        # Standard error keeps the entries up to the set-up and the plain process log only.
        lines = result["stderr"].splitlines()
        set_up = [i for i, line in enumerate(lines) if 'msg="Configure Logger"' in line]
        self.assertEqual(len(set_up), 1, result["stderr"])
        after = lines[set_up[0] + 1:]
        self.assertEqual([line for line in after if not gateway.is_plain_line(line)], [])
        self.assertTrue(any(line.endswith(f" Tolvane Server ProcessID ({result['pid']})")
                            for line in after), after)

    def test_unreachable_system_logger_ends_start_up(self):
        inst, result = self.scenario("none")
        self.assertEqual(result["returncode"], 1, result["stderr"])
        self.assertEqual(result["datagrams"], [])
        entries = gateway.log_entries(result["stderr"])
        self.assertEqual(entries[-1]["level"], "warning")
        self.assertRegex(entries[-1]["msg"], re.compile(
            "^" + gateway.message_regex("Invalid server config for logger. Error message "
                                        "initiating sys logger (<ERR>). Exiting") + "$", re.DOTALL))
        self.assertNotIn("Configure Transfer Manager", [e["msg"] for e in entries])
        self.assertFalse(os.path.exists(inst.pid_file))


if __name__ == "__main__":
    unittest.main()
