"""The upload page (examples/upload.html) in a real headless Chromium, served from an origin of
its own: two files through /v2 over ws:// and wss://, and through /v1, arrive byte-exact with
every progress bar full; a page from an origin outside serverconfig.cors is refused."""

import functools
import http.server
import json
import os
import shutil
import subprocess
import tempfile
import threading
import unittest

import gateway
import serving
import test_browser
from test_upload import KESTIL_CONF

EXAMPLES = os.path.join(test_browser.HERE, "..", "..", "examples")

DRIVER = r"""
const { chromium } = require(process.env.PLAYWRIGHT_CORE);
const cfg = JSON.parse(process.argv[2]);
(async () => {
  const context = await chromium.launchPersistentContext(cfg.userDataDir, {
    executablePath: cfg.chromium,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--ignore-certificate-errors'],
  });
  context.setDefaultTimeout(cfg.timeoutMs);
  let result;
  try {
    const page = await context.newPage();
    await page.goto(cfg.page);
    await page.fill('#gateway', cfg.gateway);
    await page.fill('#host', 'node1.example');
    await page.fill('#destination', cfg.destination);
    await page.selectOption('#protocol', cfg.protocol);
    await page.setInputFiles('#files', cfg.files);
    await page.click('#start');
    await page.waitForFunction(() => {
      const s = document.body.dataset.state || '';
      return s === 'complete' || s.startsWith('failed');
    });
    result = await page.evaluate(() => ({
      state: document.body.dataset.state,
      bars: Array.from(document.querySelectorAll('progress')).map(
        (b) => ({ name: b.dataset.name, value: b.value, max: b.max })),
    }));
  } finally {
    await context.close();
  }
  console.log(JSON.stringify(result));
})().catch((e) => { console.error(e && e.stack ? e.stack : e); process.exit(1); });
"""


@unittest.skipIf(test_browser.MISSING,
                 f"browser tests need {' and '.join(test_browser.MISSING)} (scripts/setup-deps)")
class BrowserUploadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(test_browser.PLAYWRIGHT, "package.json")):
            raise AssertionError("playwright-core is not installed: run scripts/setup-browser-tests")
        cls.root = tempfile.mkdtemp(prefix="tolvane-it-browser-up-")
        os.chmod(cls.root, 0o755)
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        cls.driver = os.path.join(cls.root, "driver.js")
        gateway.write_file(cls.driver, DRIVER)
        handler = functools.partial(_QuietFiles, directory=os.path.abspath(EXAMPLES))
        cls.pages = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=cls.pages.serve_forever, daemon=True).start()
        cls.addClassCleanup(cls.pages.server_close)
        cls.addClassCleanup(cls.pages.shutdown)
        cls.origin = f"http://127.0.0.1:{cls.pages.server_address[1]}"
        cls.files = []
        for name, size in (("first.bin", 300_000), ("second.txt", 2_500_000)):
            path = os.path.join(cls.root, name)
            with open(path, "wb") as f:
                f.write(os.urandom(size))
            cls.files.append(path)

    def serve(self, cors, tls=False):
        root = tempfile.mkdtemp(dir=self.root)
        remote = os.path.join(root, "remote")
        os.makedirs(remote)
        overrides = {"serverconfig.cors": json.dumps(cors),
                     "transferconfig.management_server_port": str(gateway.free_port()),
                     "trenkconfig.run_as_user": "root", "trenkconfig.run_as_group": "root"}
        if tls:
            certs = os.path.join(root, "certs")
            os.makedirs(certs)
            subprocess.run(["openssl", "req", "-x509", "-nodes", "-days", "2", "-newkey", "ec",
                            "-pkeyopt", "ec_paramgen_curve:P-256", "-keyout",
                            os.path.join(certs, "k.pem"), "-out", os.path.join(certs, "c.pem"),
                            "-subj", "/CN=127.0.0.1"], check=True, capture_output=True)
            overrides.update({"serverconfig.scheme": "https",
                              "serverconfig.cert": os.path.join(certs, "c.pem"),
                              "serverconfig.key": os.path.join(certs, "k.pem")})
        gw = serving.start_serving(os.path.join(root, "gw"), overrides=overrides,
                                   with_spec=False, kestil_conf=KESTIL_CONF.format(remote=remote))
        self.addCleanup(gw.kill)
        return gw, remote

    def drive(self, gw, protocol, destination, tls=False):
        config = {
            "chromium": test_browser.CHROMIUM,
            "userDataDir": tempfile.mkdtemp(dir=self.root),
            "timeoutMs": gateway.WAIT_SECONDS * 1000,
            "page": self.origin + "/upload.html",
            "gateway": f"{'wss' if tls else 'ws'}://{gw.host}:{gw.port}",
            "destination": destination,
            "protocol": protocol,
            "files": self.files,
        }
        r = subprocess.run(
            [test_browser.NODE, self.driver, json.dumps(config)], capture_output=True, text=True,
            timeout=gateway.WAIT_SECONDS * 3,
            env=gateway.child_env({"PLAYWRIGHT_CORE": test_browser.PLAYWRIGHT,
                                   "HOME": self.root}))
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout.strip().splitlines()[-1])

    def test_the_page_uploads_through_both_protocols(self):
        for protocol, tls in (("v2", False), ("v2", True), ("v1", False)):
            with self.subTest(protocol=protocol, tls=tls):
                gw, remote = self.serve([self.origin], tls=tls)
                result = self.drive(gw, protocol, "/in", tls=tls)
                self.assertEqual(result["state"], "complete", result)
                for bar in result["bars"]:
                    self.assertEqual(bar["value"], bar["max"], bar)
                for path in self.files:
                    with open(path, "rb") as sent, \
                            open(os.path.join(remote, "in", os.path.basename(path)), "rb") as got:
                        self.assertEqual(got.read(), sent.read())

    def test_an_origin_outside_the_list_is_refused(self):
        gw, remote = self.serve(["http://example.invalid"])
        result = self.drive(gw, "v2", "/in")
        self.assertTrue(result["state"].startswith("failed"), result)
        self.assertFalse(os.path.exists(os.path.join(remote, "in")))
        self.assertRegex(gateway.stderr_so_far(gw.proc),
                         r"Error in upgrading http request to websocket connection")


class _QuietFiles(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


if __name__ == "__main__":
    unittest.main()
