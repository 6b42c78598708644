"""A real headless Chromium, driven by playwright-core, against the gateway: the documentation
page renders the API, and pages of another origin call the API with fetch under CORS."""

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
from serving import BASE, INFO

HERE = os.path.dirname(os.path.abspath(__file__))
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
NODE = shutil.which("node")
# CTest names the modules that scripts/setup-browser-tests installed; a manual run finds them in
# the default build tree.
MODULES = os.environ.get("TOLVANE_BROWSER_MODULES") or os.path.join(
    HERE, "..", "..", "build", "browser-tests", "node_modules")
PLAYWRIGHT = os.path.join(MODULES, "playwright-core")

MISSING = [name for name, present in (("chromium", os.access(CHROMIUM, os.X_OK)),
                                      ("node", NODE is not None)) if not present]

DRIVER = r"""
const { chromium } = require(process.env.PLAYWRIGHT_CORE);
const cfg = JSON.parse(process.argv[2]);

async function attempt(page, url, init) {
  return page.evaluate(async ({ url, init }) => {
    try {
      const r = await fetch(url, init);
      return { status: r.status, body: await r.text() };
    } catch (e) {
      return { error: e.name, message: e.message };
    }
  }, { url, init });
}

(async () => {
  const context = await chromium.launchPersistentContext(cfg.userDataDir, {
    executablePath: cfg.chromium,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  context.setDefaultTimeout(cfg.timeoutMs);
  const result = {};
  try {
    const page = await context.newPage();
    if (cfg.docsUrl) {
      const response = await page.goto(cfg.docsUrl);
      // The viewer renders the API title as h1 and each operation's summary as h2.
      await page.locator('h1', { hasText: cfg.apiTitle }).first().waitFor();
      await page.locator('h2', { hasText: cfg.summary }).first().waitFor();
      result.docs = {
        status: response.status(),
        documentTitle: await page.title(),
        titles: await page.locator('h1').allTextContents(),
        operations: (await page.locator('h2').allTextContents()).map((t) => t.trim()),
      };
    }
    await page.goto(cfg.originPage);
    result.origin = await page.evaluate(() => window.location.origin);
    result.get = await attempt(page, cfg.infoUrl, {});
    result.post = await attempt(page, cfg.postUrl, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}',
    });
  } finally {
    await context.close();
  }
  console.log(JSON.stringify(result));
})().catch((e) => { console.error(e && e.stack ? e.stack : e); process.exit(1); });
"""


class _OriginPage(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"<!DOCTYPE html><title>other origin</title><p>calling the gateway</p>\n"
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@unittest.skipIf(MISSING, f"browser tests need {' and '.join(MISSING)} (scripts/setup-deps)")
class BrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(PLAYWRIGHT, "package.json")):
            raise AssertionError(f"playwright-core is not installed in {MODULES}: run "
                                 "scripts/setup-browser-tests")
        cls.root = tempfile.mkdtemp(prefix="tolvane-it-browser-")
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        cls.driver = os.path.join(cls.root, "driver.js")
        gateway.write_file(cls.driver, DRIVER)
        # A second local server gives the calling page a real origin of its own.
        cls.origin_server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _OriginPage)
        threading.Thread(target=cls.origin_server.serve_forever, daemon=True).start()
        cls.addClassCleanup(cls.origin_server.server_close)
        cls.addClassCleanup(cls.origin_server.shutdown)
        cls.origin = f"http://127.0.0.1:{cls.origin_server.server_address[1]}"

    def serve(self, cors):
        gw = serving.start_serving(tempfile.mkdtemp(dir=self.root),
                                   overrides={"serverconfig.cors": json.dumps(cors)})
        self.addCleanup(gw.kill)
        return gw

    def drive(self, gw, docs):
        config = {
            "chromium": CHROMIUM,
            "userDataDir": tempfile.mkdtemp(dir=self.root),
            "timeoutMs": gateway.WAIT_SECONDS * 1000,
            "docsUrl": gw.url(BASE + "/docs") if docs else None,
            "summary": "Gateway information",
            "apiTitle": serving.api_title(),
            "originPage": self.origin + "/page.html",
            "infoUrl": gw.url(INFO),
            "postUrl": gw.url(BASE + "/v1/download"),
        }
        r = subprocess.run(
            [NODE, self.driver, json.dumps(config)], capture_output=True, text=True,
            timeout=gateway.WAIT_SECONDS * 3,
            env=gateway.child_env({"PLAYWRIGHT_CORE": PLAYWRIGHT, "HOME": self.root}))
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout.strip().splitlines()[-1])

    def test_docs_page_and_fetch_from_an_allowed_origin(self):
        gw = self.serve([self.origin])
        result = self.drive(gw, docs=True)

        self.assertEqual(result["docs"]["status"], 200)
        self.assertEqual(result["docs"]["documentTitle"], "API documentation")
        self.assertTrue(any(serving.api_title() in h for h in result["docs"]["titles"]),
                        result["docs"])
        with open(serving.API_JSON, encoding="utf-8") as f:
            summaries = [op["summary"] for item in json.load(f)["paths"].values()
                         for op in item.values()]
        for summary in summaries:
            self.assertIn(summary, result["docs"]["operations"])

        self.assertEqual(result["origin"], self.origin)
        self.assertEqual(result["get"], {"status": 200,
                                         "body": serving.info_body(streaming=False).decode()})
        # The JSON POST needs a pre-flight first; its answer is the router's, readable here.
        post = result["post"]
        self.assertNotIn("error", post, post)
        self.assertGreaterEqual(post["status"], 400)
        self.assertIn("code", json.loads(post["body"]))

    def test_fetch_from_an_origin_that_is_not_allowed(self):
        gw = self.serve(["http://example.invalid"])
        result = self.drive(gw, docs=False)
        self.assertEqual(result["origin"], self.origin)
        for call in ("get", "post"):
            with self.subTest(call=call):
                self.assertEqual(result[call].get("error"), "TypeError", result[call])


if __name__ == "__main__":
    unittest.main()
