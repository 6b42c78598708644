"""Configuration files and start-up checks, seen from the outside: exit codes and log lines.

Every run uses a command word other than start or stop: the configuration initialiser runs
for every word, and a check that wrongly passes then ends the process instead of serving.
"""

import os
import re
import shutil
import tempfile
import unittest

import gateway

WORD = "check-config"
CONFIG_DONE = "Gateway Config Initialization Complete."

HOST = "Invalid ServerConfig.Host in gateway configuration. Found {}"
PORT = "Invalid ServerConfig.Port in gateway configuration. Found {}"
SCHEME = ("Invalid ServerConfig.Scheme in gateway configuration. Expected scheme: https|http. "
          "Found {}")
NOT_INT = ("Invalid value present in gateway configuration. Expected Integer and found string. "
           "Value ({}). Error Message (<ERR>). Program Exit.")
NOT_BOOL = ("Invalid value present in gateway configuration. Expected Boolean and found string. "
            "Value ({}). Error Message (<ERR>). Program Exit.")
NOT_ARRAY = ("Invalid value present in gateway configuration. Expected string array "
             '["val1","val2"] and found string. Value ({}). Error Message (<ERR>). Program Exit.')
NO_FILE = ("Invalid File. File provided ({}) is not found. If the file is not present in the "
           "provided path. Default location of the expected File ({}). Program Exit.")
NO_USER = ("Invalid Trenk Config in gateway configuration. Run As User provided ({}). The value "
           "should have a user created in the OS. Error message (<ERR>). Program Exit.")
NO_GROUP = ("Invalid Trenk Config in gateway configuration. Run As Group provided ({}). The value "
            "should have a group created in the OS. Error message (<ERR>). Program Exit.")
MKDIR = ("Error in creating directory provided in gateway configuration. Directory {}. "
         "Error Message <ERR> .Program Exit.")
ZIP = "Invalid zip compression ratio provided ({}). zip compression ratio can be between 0 to 8."
BAD_DEFAULT = ("Invalid Gateway default property file ({root}/config/default.properties). "
               "Error Message (<ERR>) Program Exit.")
OVERRIDE_IGNORED = ("Overriding Gateway property file not found "
                    "({root}/config/gatewayconfig.properties). The location file must be present "
                    "at (<ERR>) Program Conitinue without overriding configurations.")
CORS_DEFAULTED = ("No ServerConfig CORS (Cross Origin Request Policies provided. "
                  "Default to * (allow all)")
NODES_DEFAULTED = "No TransferConfig Authorized OLVO Nodes provided. Default to * (allow all)"
EMPTY_PASSPHRASE = ("ScpPassphrase provided is empty. If you are using an newer version of the RSA "
                    "key for connecting to kestil node. Transfers will not be performed.")

# The record's fields in declaration order; Cors prints as a bracketed list.
_SERVER_RECORD = re.compile(
    r"^\{(?P<cert>\S*) (?P<key>\S*) (?P<scheme>\S*) (?P<host>\S*) (?P<port>\S*) "
    r"\[(?P<cors>[^\]]*)\] (?P<timeout>\S*) (?P<min_tls>\S*) (?P<max_tls>\S*) "
    r"(?P<syslog_disabled>\S*)\}$")


def remove(*parts):
    return lambda inst: os.remove(os.path.join(inst.root, *parts))


def create(*parts):
    def make(inst):
        path = os.path.join(inst.root, *parts)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        gateway.write_file(path, "x\n")
    return make


def final_config(stderr):
    loaded = [e for e in gateway.log_entries(stderr) if e.get("msg") == "Final Confguration Loaded"]
    if len(loaded) != 1:
        raise AssertionError(f"expected one final configuration line:\n{stderr}")
    return loaded[0]


def server_record(stderr):
    text = final_config(stderr)["server config"]
    match = _SERVER_RECORD.match(text)
    if not match:
        raise AssertionError(f"unexpected server config form: {text!r}")
    return match.groupdict()


class ConfigTestCase(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tolvane-it-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)

    def check(self, overrides=None, override_file_text=None, remove_keys=(), setup=None, env=None):
        inst = gateway.make_install(tempfile.mkdtemp(dir=self.root), overrides=overrides,
                                    override_file_text=override_file_text, remove_keys=remove_keys)
        if setup:
            setup(inst)
        return inst, gateway.run(inst, [WORD], env=env)

    def assertPasses(self, r):
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(CONFIG_DONE, gateway.messages(r.stderr))
        self.assertEqual(gateway.messages(r.stderr, "fatal"), [])

    def assertEndsWith(self, inst, r, level, template):
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stdout, "")
        entries = gateway.log_entries(r.stderr)
        self.assertNotIn(CONFIG_DONE, [e.get("msg") for e in entries])
        last = entries[-1]
        self.assertEqual(last["level"], level, r.stderr)
        pattern = gateway.message_regex(template.replace("{root}", inst.root))
        self.assertRegex(last["msg"], re.compile("^" + pattern + "$", re.DOTALL))

    def overriding_lines(self, stderr):
        return [m for m in gateway.messages(stderr) if m.startswith("Overriding Key")]


class RejectedConfigTest(ConfigTestCase):
    FATAL = [
        ("host name", {"serverconfig.host": "localhost"}, None, HOST.format("localhost")),
        ("host empty", {"serverconfig.host": ""}, None, HOST.format("")),
        ("host incomplete", {"serverconfig.host": "1.2.3"}, None, HOST.format("1.2.3")),
        ("host with zone", {"serverconfig.host": "fe80::1%lo"}, None, HOST.format("fe80::1%lo")),
        ("port too big", {"serverconfig.port": "65536"}, None, PORT.format("65536")),
        ("port negative", {"serverconfig.port": "-1"}, None, PORT.format("-1")),
        ("scheme in capitals", {"serverconfig.scheme": "HTTP"}, None, SCHEME.format("HTTP")),
        ("https without certificate", {"serverconfig.scheme": "https"}, None,
         NO_FILE.format("{root}/config/cert/server.crt", "/conf/cert/server.crt")),
        ("https without key", {"serverconfig.scheme": "https"}, create("config/cert/server.crt"),
         NO_FILE.format("{root}/config/cert/server.key", "/conf/cert/server.key")),
        ("trenk dir missing", {"trenkconfig.dir": "{root}/no-trenk"}, None,
         "Invalid TrenkConfig in gateway configuration. Trenk directory provided "
         "({root}/no-trenk). Program Exit."),
        ("trenk missing", {}, remove("trenk", "trenk"),
         NO_FILE.format("{root}/trenk/trenk", "trenk")),
        ("trenk path is cleaned", {"trenkconfig.dir": "{root}//trenk/"}, remove("trenk", "trenk"),
         NO_FILE.format("{root}/trenk/trenk", "trenk")),
        ("key file missing", {}, remove("trenk", "kestilweb_id.openssh"),
         NO_FILE.format("{root}/trenk/kestilweb_id.openssh", "kestilweb_id.openssh")),
        ("kestil.conf missing", {}, remove("trenk", "kestil.conf"),
         NO_FILE.format("{root}/trenk/kestil.conf", "kestil.conf")),
        ("unknown user", {"trenkconfig.run_as_user": "tolvane-no-such-user"}, None,
         NO_USER.format("tolvane-no-such-user")),
        ("empty user", {"trenkconfig.run_as_user": ""}, None, NO_USER.format("")),
        ("unknown group", {"trenkconfig.run_as_group": "tolvane-no-such-group"}, None,
         NO_GROUP.format("tolvane-no-such-group")),
        ("zip 9", {"transferconfig.zip_compression": "9"}, None, ZIP.format("9")),
        ("zip -1", {"transferconfig.zip_compression": "-1"}, None, ZIP.format("-1")),
        ("negative minimum rate", {"transferconfig.cap_min_transfer_rate": "-1"}, None,
         "Invalid Transfer Config in gateway configuration. Cap Mininum Transfer Rate provided "
         "(-1). The value should be greater than or equal to 0. Program Exit."),
        ("policy with capital", {"transferconfig.cap_transfer_policy": "Fair"}, None,
         "Invalid cap transfer policy provided (Fair). Policy can be one of the following: "
         "fixed \u23aa high \u23aa fair \u23aa low."),
        ("management port too big", {"transferconfig.management_server_port": "70000"}, None,
         PORT.format("70000")),
        ("management port negative", {"transferconfig.management_server_port": "-1"}, None,
         PORT.format("-1")),
        ("integer with suffix", {"serverconfig.port": "12x"}, None, NOT_INT.format("12x")),
        ("integer in hex", {"serverconfig.port": "0x10"}, None, NOT_INT.format("0x10")),
        ("integer beyond 64 bits", {"transferconfig.cap_max_transfer_rate": "9223372036854775808"},
         None, NOT_INT.format("9223372036854775808")),
        ("boolean yes", {"serverconfig.sys_log_disabled": "yes"}, None, NOT_BOOL.format("yes")),
        ("boolean in mixed case", {"serverconfig.sys_log_disabled": "tRue"}, None,
         NOT_BOOL.format("tRue")),
        ("boolean empty", {"trenkconfig.debug_enabled": ""}, None, NOT_BOOL.format("")),
        ("array as bare asterisk", {"serverconfig.cors": "*"}, None, NOT_ARRAY.format("*")),
        ("array not closed", {"serverconfig.cors": '["a"'}, None, NOT_ARRAY.format('["a"')),
        ("array empty text", {"serverconfig.cors": ""}, None, NOT_ARRAY.format("")),
        ("array with a number", {"transferconfig.authorized_olvo_nodes": '["a",1]'}, None,
         NOT_ARRAY.format('["a",1]')),
        ("stream dir missing", {"streamconfig.stream_enabled": "true",
                                "streamconfig.dir": "{root}/no-ffmpeg"}, None,
         "Invalid StreamConfig in gateway configuration. Stream directory provided "
         "({root}/no-ffmpeg). Program Exit."),
        ("ffmpeg missing", {"streamconfig.stream_enabled": "True",
                            "streamconfig.dir": "{root}/trenk"}, None,
         NO_FILE.format("{root}/trenk/ffmpeg", "ffmpeg")),
        ("stream options not an array", {"streamconfig.stream_enabled": "1",
                                         "streamconfig.stream_options": "-c:v"}, None,
         NOT_ARRAY.format("-c:v")),
        ("playlist wait not an integer", {"streamconfig.stream_enabled": "true",
                                          "streamconfig.playlist_wait_timeout": "soon"}, None,
         NOT_INT.format("soon")),
        ("playlist wait negative", {"streamconfig.stream_enabled": "true",
                                    "streamconfig.playlist_wait_timeout": "-1"}, None,
         "Invalid StreamConfig.PlaylistWaitTimeout in gateway configuration. Found -1"),
        ("playlist wait beyond a year", {"streamconfig.stream_enabled": "true",
                                         "streamconfig.playlist_wait_timeout": "9999999999"}, None,
         "Invalid StreamConfig.PlaylistWaitTimeout in gateway configuration. Found 9999999999"),
        ("store unknown", {"transferconfig.store": "disk"}, None,
         "Invalid TransferConfig.Store in gateway configuration. Expected memory or redis. "
         "Found disk"),
        ("redis url malformed", {"transferconfig.store": "redis",
                                 "transferconfig.redis_url": "redis://:Url-Secret@cache:99999/0",
                                 "transferconfig.redis_secret_key": "ab" * 32}, None,
         "Invalid TransferConfig.RedisURL in gateway configuration: the port is not a number "
         "from 1 to 65535"),
        ("redis secret key missing", {"transferconfig.store": "redis"}, None,
         "Invalid TransferConfig.RedisSecretKey in gateway configuration: 64 hexadecimal digits "
         "are needed, the same on every gateway that shares the store"),
        ("spec lifetime negative", {"transferconfig.store": "redis",
                                    "transferconfig.redis_secret_key": "ab" * 32,
                                    "transferconfig.transfer_spec_ttl": "-5"}, None,
         "Invalid TransferConfig.TransferSpecTTL in gateway configuration. Found -5"),
        ("log dir cannot be created", {"trenkconfig.log_dir": "/proc/tolvane-it-none/logs"}, None,
         MKDIR.format("/proc/tolvane-it-none/logs")),
        ("source-file-list dir cannot be created",
         {"transferconfig.source_file_list_tmpdir": "/proc/tolvane-it-none/lists"}, None,
         MKDIR.format("/proc/tolvane-it-none/lists")),
        ("default file missing", {}, remove("config", "default.properties"), BAD_DEFAULT),
        ("default value with unclosed reference",
         {"trenkconfig.destination_root_dir": "/data/${oops"}, None, BAD_DEFAULT),
        ("unknown default key with unclosed reference", {"custom.note": "${"}, None, BAD_DEFAULT),
        ("circular reference in default file",
         {"serverconfig.min_tls_version": "${serverconfig.max_tls_version}",
          "serverconfig.max_tls_version": "${serverconfig.min_tls_version}"}, None, BAD_DEFAULT),
    ]

    def test_fatal_configurations(self):
        for name, overrides, setup, template in self.FATAL:
            with self.subTest(name):
                inst, r = self.check(overrides, setup=setup)
                self.assertEndsWith(inst, r, "fatal", template)
                self.assertNotIn("Url-Secret", r.stdout + r.stderr)

    def test_negative_inbound_timeout_exits_after_a_warning(self):
        inst, r = self.check({"serverconfig.inbound_data_timeout": "-1"})
        self.assertEndsWith(inst, r, "warning",
                            "Invalid ServerConfig.InboundDataTimeout in gateway configuration. "
                            "Found -1")
        self.assertEqual(gateway.messages(r.stderr, "fatal"), [])

    def test_integer_key_missing_from_both_files(self):
        inst, r = self.check(remove_keys=["serverconfig.port"])
        self.assertEndsWith(inst, r, "fatal", NOT_INT.format(""))

    def test_host_from_unset_environment_variable(self):
        inst, r = self.check(override_file_text="serverconfig.host=${TOLVANE_IT_UNSET}\n")
        self.assertEndsWith(inst, r, "fatal", HOST.format(""))


class AcceptedConfigTest(ConfigTestCase):
    PASS = [
        ({"serverconfig.host": "0.0.0.0"}, "host", "0.0.0.0"),
        ({"serverconfig.host": "::"}, "host", "::"),
        ({"serverconfig.host": "2001:db8::7"}, "host", "2001:db8::7"),
        ({"serverconfig.port": "0"}, "port", "0"),
        ({"serverconfig.port": "65535"}, "port", "65535"),
        ({"serverconfig.port": "+8080"}, "port", "8080"),
        ({"serverconfig.inbound_data_timeout": "0"}, "timeout", "0"),
        ({"serverconfig.sys_log_disabled": "T"}, "syslog_disabled", "true"),
        ({"serverconfig.sys_log_disabled": "TRUE"}, "syslog_disabled", "true"),
        ({"serverconfig.scheme": "https"}, "scheme", "https"),
        ({"transferconfig.zip_compression": "0"}, None, None),
        ({"transferconfig.zip_compression": "8"}, None, None),
        ({"transferconfig.cap_transfer_policy": "low"}, None, None),
        ({"transferconfig.cap_transfer_policy": "fixed"}, None, None),
        ({"transferconfig.cap_max_transfer_rate": "-5"}, None, None),
        ({"transferconfig.management_server_port": "65535"}, None, None),
        ({"trenkconfig.debug_enabled": "F"}, None, None),
        ({"trenkconfig.run_as_user": "root", "trenkconfig.run_as_group": "root"}, None, None),
    ]

    def test_accepted_values(self):
        with_cert = lambda inst: (create("config/cert/server.crt")(inst),  # noqa: E731
                                  create("config/cert/server.key")(inst))
        for overrides, field, shown in self.PASS:
            if "root" in overrides.values() and os.getuid() != 0 and os.getgid() != 0:
                continue  # only a root or group-0 process may run the client as root
            with self.subTest(overrides=overrides):
                inst, r = self.check(overrides, setup=with_cert)
                self.assertPasses(r)
                if field:
                    self.assertEqual(server_record(r.stderr)[field], shown)

    def test_streaming_not_enabled_by_unknown_words(self):
        # Only the boolean texts enable streaming; anything else is off without a word, and the
        # other stream keys are not even read.
        for value in ("yes", "on", ""):
            with self.subTest(value=value):
                inst, r = self.check({"streamconfig.stream_enabled": value,
                                      "streamconfig.dir": "{root}/no-ffmpeg",
                                      "streamconfig.file_dir": "{root}/stream-out",
                                      "streamconfig.stream_options": "not json"})
                self.assertPasses(r)
                stream_lines = [m for m in gateway.messages(r.stderr)
                                if "stream" in m.lower() and m != "Configure Stream"]
                self.assertEqual(stream_lines, [])
                self.assertFalse(os.path.exists(os.path.join(inst.root, "stream-out")))

    def test_empty_lists_default_to_everything(self):
        cases = [
            ("serverconfig.cors", "[]", CORS_DEFAULTED),
            ("serverconfig.cors", "null", CORS_DEFAULTED),
            ("transferconfig.authorized_olvo_nodes", "[]", NODES_DEFAULTED),
        ]
        for key, value, warning in cases:
            with self.subTest(key=key, value=value):
                inst, r = self.check({key: value})
                self.assertPasses(r)
                self.assertEqual(gateway.messages(r.stderr, "warning").count(warning), 1)

    def test_cors_lists(self):
        cases = [
            ('["https://a.example", "https://b.example"]', "https://a.example https://b.example"),
            ('["https://a.example"] anything after the first value', "https://a.example"),
        ]
        for value, shown in cases:
            with self.subTest(value=value):
                inst, r = self.check({"serverconfig.cors": value})
                self.assertPasses(r)
                self.assertEqual(server_record(r.stderr)["cors"], shown)
                self.assertNotIn(CORS_DEFAULTED, gateway.messages(r.stderr))


class LoadingTest(ConfigTestCase):
    def test_start_up_sequence(self):
        def expected(root, scheme_line):
            return [
                "Loading OS information",
                f"Loading Default Gateway Configuration ({root}/config/default.properties) ",
                "Loading Overriding Gateway Configuration - If present "
                f"({root}/config/gatewayconfig.properties) ",
                "Overriding Configurations",
                "Final Confguration Loaded",
                scheme_line,
                "Configure TRENK",
                "Configure Logger",
                "Configure Transfer Manager",
                "ZIP compression ratio applied (3)",
                "Configure Stream",
                f"Removing temporary source file list {root}/var/source-file-lists",
                CONFIG_DONE,
            ]
        cases = [
            ({}, "Configure Server in http mode."),
            ({"serverconfig.scheme": "https"},
             "Configure Server in https. Checking certificates location."),
        ]
        for overrides, scheme_line in cases:
            with self.subTest(scheme_line):
                inst, r = self.check({**overrides, "transferconfig.zip_compression": "3"},
                                     override_file_text="", setup=lambda inst: (
                                         create("config/cert/server.crt")(inst),
                                         create("config/cert/server.key")(inst)))
                self.assertPasses(r)
                # Other initialisers may log before and after the configuration's own steps.
                info = gateway.messages(r.stderr, "info")
                first = info.index("Loading OS information")
                self.assertEqual(info[first:info.index(CONFIG_DONE) + 1],
                                 expected(inst.root, scheme_line))

    def test_final_configuration_text_forms(self):
        inst, r = self.check({
            "serverconfig.cors": '["https://a.example", "https://b.example"]',
            "serverconfig.port": "8080",
            "serverconfig.inbound_data_timeout": "30",
            "serverconfig.min_tls_version": "1.0",
            "transferconfig.zip_compression": "7",
            "transferconfig.cap_transfer_policy": "high",
            "transferconfig.cap_max_transfer_rate": "5000",
            "transferconfig.cap_min_transfer_rate": "100",
            "transferconfig.management_server_port": "60001",
            "transferconfig.authorized_olvo_nodes": '["node-[0-9]+", "edge"]',
            "transferconfig.scp_passphrase": "never-printed",
            "trenkconfig.debug_enabled": "1",
            "trenkconfig.destination_root_dir": "/srv/data",
            "trenkconfig.send_stdio_tar_total_bytes_and_files": "t",
        })
        self.assertPasses(r)
        root = inst.root
        loaded = final_config(r.stderr)
        self.assertEqual(loaded["server config"],
                         f"{{{root}/config/cert/server.crt {root}/config/cert/server.key http "
                         "127.0.0.1 8080 [https://a.example https://b.example] 30 1.0 1.3 true}")
        self.assertEqual(loaded["transfer config"],
                         "TransferConfig: ZipCompression - (7),SourceFileListTmpDir - "
                         f"({root}/var/source-file-lists), CapTransferPolicy - (high), "
                         "CapMaxTransferRate - (5000), CapMinTransferRate (100), "
                         "ManagementServerPort (60001), AuthorizedOLVONodes ([node-[0-9]+ edge])")
        self.assertEqual(loaded["trenk config"],
                         f"{{{root}/trenk {root}/trenk/kestilweb_id.openssh true "
                         f"{root}/var/log/trenk /srv/data true nobody nogroup}}")
        self.assertNotIn("never-printed", r.stderr + r.stdout)

    def test_configuration_found_beside_the_resolved_binary(self):
        inst = gateway.make_install(tempfile.mkdtemp(dir=self.root))
        elsewhere = tempfile.mkdtemp(dir=self.root)
        link = os.path.join(elsewhere, gateway.BINARY)
        os.symlink(inst.binary, link)
        r = gateway.run(gateway.Install(elsewhere), ["check-config"])
        self.assertPasses(r)
        self.assertIn(f"Loading Default Gateway Configuration ({inst.default_file}) ",
                      gateway.messages(r.stderr))


class OverrideFileTest(ConfigTestCase):
    def test_override_of_one_key(self):
        base_inst, base = self.check()
        inst, r = self.check(override_file_text="serverconfig.port=8443\n")
        self.assertPasses(r)
        self.assertEqual(self.overriding_lines(r.stderr),
                         ["Overriding Key (serverconfig.port) before: (0) and after (8443) "])
        self.assertNotIn(OVERRIDE_IGNORED.split(" (")[0],
                         " ".join(gateway.messages(r.stderr)))
        # Everything else is as without the override file.
        expected = server_record(base.stderr)
        expected["port"] = "8443"
        self.assertEqual(server_record(r.stderr),
                         {k: v.replace(base_inst.root, inst.root) for k, v in expected.items()})
        for field in ("trenk config", "transfer config"):
            self.assertEqual(final_config(r.stderr)[field],
                             final_config(base.stderr)[field].replace(base_inst.root, inst.root))

    def test_missing_override_file_warns(self):
        inst, r = self.check()
        self.assertPasses(r)
        self.assertEqual(self.overriding_lines(r.stderr), [])
        self.assertIn(OVERRIDE_IGNORED.split("<ERR>")[0].replace("{root}", inst.root),
                      " ".join(gateway.messages(r.stderr, "warning")))

    def test_references_in_override_values(self):
        cases = [
            # (override file, environment, host that results)
            ("serverconfig.host=${TOLVANE_IT_HOST}\n", {"TOLVANE_IT_HOST": "0.0.0.0"}, "0.0.0.0"),
            # A key of the same file wins over an environment variable of that name.
            ("GW_HOST=::1\nserverconfig.host=${GW_HOST}\n", {"GW_HOST": "0.0.0.0"}, "::1"),
            ("serverconfig.host=${GW_A}\nGW_A=${GW_B}\nGW_B=${GW_C}\nGW_C=::2\n", {}, "::2"),
            ("serverconfig.host=${GW_NET}.1\nGW_NET=${TOLVANE_IT_NET}.0\n",
             {"TOLVANE_IT_NET": "10.0"}, "10.0.0.1"),
        ]
        for text, env, host in cases:
            with self.subTest(text=text):
                inst, r = self.check(override_file_text=text, env=env)
                self.assertPasses(r)
                self.assertEqual(server_record(r.stderr)["host"], host)
                self.assertEqual(
                    self.overriding_lines(r.stderr),
                    [f"Overriding Key (serverconfig.host) before: (127.0.0.1) and after ({host}) "])

    def test_properties_file_syntax(self):
        text = ("! bang comment\n"
                "# hash comment\n"
                "#serverconfig.port=1\n"
                "serverconfig.port : 8443\n"
                "serverconfig.host 0.0.0.0\n"
                'serverconfig.cors=["https://a.example", \\\n'
                '    "https://b.example"]\n'
                "serverconfig.min_tls_version=1.\\u0031\n"
                "serverconfig.max_tls_version=1.2\n"
                "serverconfig.max_tls_version=1.3\n")
        inst, r = self.check(override_file_text=text)
        self.assertPasses(r)
        record = server_record(r.stderr)
        self.assertEqual((record["port"], record["host"], record["cors"], record["min_tls"],
                          record["max_tls"]),
                         ("8443", "0.0.0.0", "https://a.example https://b.example", "1.1", "1.3"))

    def test_keys_are_read_in_their_order(self):
        reading_order = [
            "serverconfig.host", "serverconfig.port", "serverconfig.scheme", "serverconfig.cert",
            "serverconfig.key", "serverconfig.cors", "serverconfig.inbound_data_timeout",
            "serverconfig.min_tls_version", "serverconfig.max_tls_version",
            "serverconfig.sys_log_disabled",
            "transferconfig.zip_compression", "transferconfig.source_file_list_tmpdir",
            "transferconfig.cap_transfer_policy", "transferconfig.cap_max_transfer_rate",
            "transferconfig.cap_min_transfer_rate", "transferconfig.scp_passphrase",
            "transferconfig.management_server_port", "transferconfig.authorized_olvo_nodes",
            "trenkconfig.dir", "trenkconfig.private_key_path", "trenkconfig.debug_enabled",
            "trenkconfig.log_dir", "trenkconfig.destination_root_dir",
            "trenkconfig.send_stdio_tar_total_bytes_and_files", "trenkconfig.run_as_user",
            "trenkconfig.run_as_group",
            "streamconfig.stream_enabled", "streamconfig.dir", "streamconfig.file_dir",
            "streamconfig.stream_options",
        ]
        values = gateway.default_properties("{root}")
        values["streamconfig.stream_enabled"] = "true"
        values["streamconfig.dir"] = "{root}/ffmpeg-bin"
        # Written backwards, so that the file's order cannot pass for the reading order.
        text = gateway.properties_text({k: values[k] for k in reversed(reading_order)})
        inst, r = self.check(override_file_text=text, setup=create("ffmpeg-bin", "ffmpeg"))
        self.assertPasses(r)
        keys = [re.match(r"Overriding Key \(([^)]*)\)", m).group(1)
                for m in self.overriding_lines(r.stderr)]
        self.assertEqual(keys, reading_order)

    def test_key_absent_from_default_file(self):
        inst, r = self.check(remove_keys=["trenkconfig.destination_root_dir"],
                             override_file_text="trenkconfig.destination_root_dir=/data\n")
        self.assertPasses(r)
        self.assertEqual(
            self.overriding_lines(r.stderr),
            ["Overriding Key (trenkconfig.destination_root_dir) before: () and after (/data) "])

    def test_references_in_default_file_stay_literal(self):
        inst, r = self.check({"serverconfig.min_tls_version": "${TOLVANE_IT_TLS}"},
                             env={"TOLVANE_IT_TLS": "1.3"})
        self.assertPasses(r)
        self.assertEqual(server_record(r.stderr)["min_tls"], "${TOLVANE_IT_TLS}")

    def test_bad_override_file_is_ignored_as_a_whole(self):
        chain = "".join(f"GW_{i}=${{GW_{i + 1}}}\n" for i in range(100)) + "GW_100=1\n"
        cases = [
            ("unclosed", "serverconfig.port=8443\ntransferconfig.zip_compression=${oops\n"),
            ("circular", "serverconfig.port=8443\nGW_A=${GW_B}\nGW_B=${GW_A}\n"),
            ("too deep",
             "serverconfig.port=8443\ntransferconfig.zip_compression=${GW_0}\n" + chain),
        ]
        for name, text in cases:
            with self.subTest(name):
                inst, r = self.check(override_file_text=text)
                self.assertPasses(r)
                self.assertEqual(self.overriding_lines(r.stderr), [])
                self.assertEqual(server_record(r.stderr)["port"], "0")
                warnings = gateway.messages(r.stderr, "warning")
                pattern = gateway.message_regex(OVERRIDE_IGNORED.replace("{root}", inst.root))
                self.assertTrue(any(re.fullmatch(pattern, w, re.DOTALL) for w in warnings),
                                warnings)

    def test_passphrase_never_shown(self):
        cases = [
            ("transferconfig.scp_passphrase=Override-Secret-0815\n", "Override-Secret-0815"),
            ("GW_PASS=Ref-Secret-4242\ntransferconfig.scp_passphrase=${GW_PASS}\n",
             "Ref-Secret-4242"),
        ]
        for text, secret in cases:
            with self.subTest(secret=secret):
                inst, r = self.check({"transferconfig.scp_passphrase": "Default-Secret-4711"},
                                     override_file_text=text)
                self.assertPasses(r)
                output = r.stdout + r.stderr
                self.assertNotIn(secret, output)
                self.assertNotIn("Default-Secret-4711", output)
                lines = self.overriding_lines(r.stderr)
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith(
                    "Overriding Key (transferconfig.scp_passphrase) before: ("), lines[0])
                self.assertNotIn(EMPTY_PASSPHRASE, gateway.messages(r.stderr))


if __name__ == "__main__":
    unittest.main()
