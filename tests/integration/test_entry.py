"""Process entry: command words, start and stop, the PID file and the shutdown announcer."""

import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

import gateway

HERE = os.path.dirname(os.path.abspath(__file__))
ANNOUNCER_LINES = "Server is shutting down...\nShutdown Successful. Tolvane Program Exit.\n"
CONFIG_DONE = "Gateway Config Initialization Complete."


def pid_namespace_available():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    probe = subprocess.run(
        ["unshare", "-p", "-f", "-m", "--propagation", "private", "--mount-proc", "true"],
        capture_output=True, timeout=gateway.WAIT_SECONDS)
    return probe.returncode == 0


class EntryTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tolvane-it-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.procs = []

    def tearDown(self):
        for proc in self.procs:
            gateway.kill_quietly(proc)

    def install(self, **kwargs):
        # A fresh tree per call, so subtests never see each other's files.
        return gateway.make_install(tempfile.mkdtemp(dir=self.root), **kwargs)

    def start(self, inst, *args, **kwargs):
        proc = gateway.start_background(inst, args, **kwargs)
        self.procs.append(proc)
        return proc

    def assertPlainLine(self, stderr, template):
        self.assertRegex(stderr, gateway.plain_pattern(gateway.message_regex(template)))

    def fill_source_file_lists(self, inst):
        tmpdir = os.path.join(inst.root, "var", "source-file-lists")
        os.makedirs(os.path.join(tmpdir, "nested", "deeper"))
        for rel in ("a.list", "nested/b.list", "nested/deeper/c.list", ".hidden"):
            gateway.write_file(os.path.join(tmpdir, rel), "/data/file\n")
        # A link is removed as an entry; what it points to is not the gateway's to delete.
        keep = os.path.join(inst.root, "keep")
        os.makedirs(keep)
        gateway.write_file(os.path.join(keep, "precious"), "x")
        os.symlink(keep, os.path.join(tmpdir, "link"))
        return tmpdir

    def assertEmptied(self, tmpdir):
        self.assertEqual(os.listdir(tmpdir), [], "source-file lists left behind")
        keep = os.path.join(os.path.dirname(os.path.dirname(tmpdir)), "keep")
        self.assertEqual(os.listdir(keep), ["precious"])

    def test_no_word_fails_after_the_initialisers(self):
        inst = self.install()
        tmpdir = self.fill_source_file_lists(inst)
        r = gateway.run(inst, [])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "")
        last = r.stderr.splitlines()[-1]
        self.assertTrue(gateway.is_plain_line(last), last)
        self.assertTrue(
            last.endswith(" Invalid Tolvane Server arguments. Argument 'start' or 'stop' missing."),
            last)
        self.assertIn(CONFIG_DONE, gateway.messages(r.stderr))
        self.assertEmptied(tmpdir)

    def test_other_words_only_run_the_initialisers(self):
        # Words compare exactly: different case or a trailing blank is just another word.
        for word in ("restart", "START", "Stop", "start "):
            with self.subTest(word=word):
                inst = self.install()
                tmpdir = self.fill_source_file_lists(inst)
                r = gateway.run(inst, [word])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertIn(CONFIG_DONE, gateway.messages(r.stderr))
                self.assertEmptied(tmpdir)
                self.assertFalse(os.path.exists(inst.pid_file))

    def test_missing_source_file_list_dir_is_created_empty(self):
        inst = self.install(overrides={
            "transferconfig.source_file_list_tmpdir": "{root}/not/yet/there"})
        r = gateway.run(inst, ["restart"])
        self.assertEqual(r.returncode, 0, r.stderr)
        created = os.path.join(inst.root, "not", "yet", "there")
        self.assertTrue(os.path.isdir(created))
        self.assertEqual(os.listdir(created), [])

    def test_help_prints_usage_without_starting(self):
        for option in ("--help", "-h"):
            with self.subTest(option=option):
                inst = self.install()
                r = gateway.run(inst, ["start", option])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("Usage", r.stdout)
                self.assertIn("--graceful-timeout", r.stdout)
                self.assertIn(CONFIG_DONE, gateway.messages(r.stderr))
                self.assertFalse(os.path.exists(inst.pid_file))

    def test_unknown_option_fails_without_starting(self):
        inst = self.install()
        r = gateway.run(inst, ["start", "--no-such-option"])
        self.assertEqual(r.returncode, 1)
        self.assertIn("--no-such-option", r.stdout + r.stderr)
        self.assertFalse(os.path.exists(inst.pid_file))

    def test_a_repeated_option_keeps_its_last_value(self):
        # --keep-alive 0 makes every answer close its connection.
        for values, closes in ((("0", "1m"), False), (("1m", "0"), True)):
            with self.subTest(values=values):
                inst = self.install()
                proc = self.start(inst, "--keep-alive", values[0], "--keep-alive", values[1])
                _, host, port = gateway.wait_serving(inst, proc)
                conn = http.client.HTTPConnection(host, port, timeout=gateway.WAIT_SECONDS)
                conn.request("GET", "/kestil/tolvane/v1/info")
                answer = conn.getresponse()
                answer.read()
                conn.close()
                self.assertEqual(answer.status, 200)
                self.assertEqual(answer.will_close, closes)
                proc.send_signal(signal.SIGTERM)
                rc, _, err = gateway.finish(proc)
                self.assertEqual(rc, 0, err)

    def test_start_then_stop(self):
        # Arguments after the word stop are ignored; the ID may carry a plus sign.
        for stop_args, sign in ((["stop"], ""), (["stop", "--force", "now"], ""), (["stop"], "+")):
            with self.subTest(stop_args=stop_args, sign=sign):
                inst = self.install()
                # A longer leftover from an earlier run must be truncated, not overwritten in part.
                gateway.write_file(inst.pid_file, "4194304999999")
                proc = self.start(inst)
                gateway.wait_ready(inst, proc)

                with open(inst.pid_file, "rb") as f:
                    self.assertEqual(f.read(), str(proc.pid).encode())
                if sign:
                    gateway.write_file(inst.pid_file, f"{sign}{proc.pid}")

                stop = gateway.run(inst, stop_args)
                self.assertEqual(stop.returncode, 0, stop.stderr)
                self.assertEqual(stop.stdout, "")

                rc, out, err = gateway.finish(proc)
                self.assertEqual(rc, 0, err)
                self.assertEqual(out, ANNOUNCER_LINES)
                self.assertPlainLine(err, f"Tolvane Server ProcessID ({proc.pid})")
                self.assertIn("Shutting down... ", gateway.messages(err))
                # The program never removes its PID file.
                self.assertEqual(gateway.read_file(inst.pid_file), f"{sign}{proc.pid}")

    def test_pid_file_that_cannot_be_written(self):
        inst = self.install()
        os.mkdir(inst.pid_file)
        r = gateway.run(inst, ["start"])
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stdout, "")
        self.assertPlainLine(
            r.stderr,
            f"Error in registering processID to file ({inst.pid_file}). Program Exit. Cannot "
            "Register Process ID to file. Error Message (<ERR>)")

    def test_pid_file_is_created_with_0666_less_umask(self):
        inst = self.install()
        proc = self.start(inst, umask=0o002)
        gateway.wait_ready(inst, proc)
        self.assertEqual(os.stat(inst.pid_file).st_mode & 0o777, 0o664)

    def test_sigterm_shuts_down_without_the_announcer(self):
        inst = self.install()
        proc = self.start(inst)
        gateway.wait_ready(inst, proc)
        proc.send_signal(signal.SIGTERM)
        rc, out, err = gateway.finish(proc)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, "")
        shutting = [e for e in gateway.log_entries(err) if e.get("msg") == "Shutting down... "]
        self.assertEqual(len(shutting), 1, err)
        self.assertEqual(shutting[0]["level"], "info")

    def test_stop_failures(self):
        reading = ("Error in reading PID file ({pid_file}). Program Exit. Could not stop Tolvane "
                   "server. Error Message (<ERR>)")
        converting = ("Error in converting data  ({content}) from PID file ({pid_file}). Program "
                      "Exit. Could not stop Tolvane server. Error Message (<ERR>)")
        cases = [
            (None, reading),
            ("12\n", converting),
            ("abc", converting),
            ("+-12", converting),
            ("+", converting),
            (" 12", converting),
            ("", converting),
            ("99999999999999999999", converting),
        ]
        for content, template in cases:
            with self.subTest(content=content):
                inst = self.install()
                tmpdir = self.fill_source_file_lists(inst)
                if content is not None:
                    gateway.write_file(inst.pid_file, content)
                r = gateway.run(inst, ["stop"])
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertPlainLine(
                    r.stderr, template.format(content=content, pid_file=inst.pid_file))
                # stop checks the configuration and cleans up like every other word.
                self.assertEmptied(tmpdir)


@unittest.skipUnless(pid_namespace_available(), "needs root and a private PID namespace")
class StopSignalTest(unittest.TestCase):
    """stop with IDs that must not reach any process.

    0 and -1 would signal a process group or every process, and a stale ID may meanwhile name
    someone else's process. Each case runs in a PID namespace of its own, so that a faulty stop
    cannot reach the machine's processes; a sentinel in the same namespace and process group
    shows any signal sent.
    """

    CANNOT_FIND = ("Error in shutting down Tolvane Server. Fatal Error. Program Shutdown. Cannot "
                   "find process by ID ({}). Error Message (<ERR>)")
    SIGNAL_FAILED = ("Error in shutting down Tolvane Server. Fatal Error. Program Shutdown. Signal "
                     "interupt to PID ({}) failed. Error Message (<ERR>)")

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tolvane-it-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)

    def test_ids_that_name_no_gateway(self):
        for content, template in (("0", self.CANNOT_FIND), ("-1", self.CANNOT_FIND),
                                  ("stale", self.SIGNAL_FAILED)):
            with self.subTest(content=content):
                inst = gateway.make_install(tempfile.mkdtemp(dir=self.root))
                ns = subprocess.run(
                    ["unshare", "-p", "-f", "-m", "--propagation", "private", "--mount-proc",
                     sys.executable, os.path.join(HERE, "ns_scenarios.py"), "stop-sentinel",
                     inst.root, content],
                    capture_output=True, text=True, timeout=gateway.WAIT_SECONDS * 2,
                    start_new_session=True, env=gateway.child_env())
                self.assertEqual(ns.returncode, 0, ns.stderr)
                result = json.loads(ns.stdout)
                self.assertEqual(result["sentinel_signals"], ["SIGTERM"], "stop sent a signal")
                self.assertFalse(result["parent_interrupted"], "stop sent a signal")
                self.assertEqual(result["returncode"], 1, result["stderr"])
                self.assertEqual(result["stdout"], "")
                self.assertRegex(result["stderr"], gateway.plain_pattern(
                    gateway.message_regex(template.format(result["pid_file"]))))


if __name__ == "__main__":
    unittest.main()
