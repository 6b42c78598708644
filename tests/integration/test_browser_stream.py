"""The stream page (examples/stream.html with hls.js, as installed) in a real headless Chromium,
served from an origin of its own: it starts a stream of an MP4 on the remote through
POST /v1/start-stream and plays the gateway's HLS stream through Media Source Extensions, frames
decoded and time advancing; a gateway that refuses the stream has its reason shown."""

import functools
import http.server
import json
import os
import re
import subprocess
import tempfile
import threading
import unittest

import gateway
import serving
import test_browser
import test_browser_upload
import test_stream

DRIVER = r"""
const { chromium } = require(process.env.PLAYWRIGHT_CORE);
const cfg = JSON.parse(process.argv[2]);
(async () => {
  const context = await chromium.launchPersistentContext(cfg.userDataDir, {
    executablePath: cfg.chromium,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--autoplay-policy=no-user-gesture-required'],
  });
  context.setDefaultTimeout(cfg.timeoutMs);
  let result;
  try {
    // Seconds of media actually played, whatever the position playback started from.
    await context.addInitScript(() => {
      window.playedSeconds = () => {
        const v = document.getElementById('video');
        let seconds = 0;
        for (let i = 0; i < v.played.length; i++) seconds += v.played.end(i) - v.played.start(i);
        return seconds;
      };
    });
    const page = await context.newPage();
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    await page.goto(cfg.page);
    // What this browser offers, so that a failure below can be told apart from a missing codec.
    const mse = await page.evaluate(() => window.MediaSource !== undefined &&
      MediaSource.isTypeSupported('video/mp4; codecs="avc1.42E01E,mp4a.40.2"'));
    await page.fill('#gateway', cfg.gateway);
    await page.fill('#source', cfg.source);
    await page.click('#start');
    // A stalled stream shows no error: what it did play is reported instead of a bare timeout.
    let waited = true;
    await page.waitForFunction((seconds) => {
      const v = document.getElementById('video');
      return 'failed' in document.body.dataset || v.ended || playedSeconds() >= seconds;
    }, cfg.playSeconds, { polling: 100 }).catch((e) => {
      if (e.name !== 'TimeoutError') throw e;
      waited = false;
    });
    result = await page.evaluate(() => {
      const v = document.getElementById('video');
      return {
        state: document.body.dataset.state,
        failed: 'failed' in document.body.dataset,
        player: document.body.dataset.player || null,
        url: document.getElementById('url').textContent,
        played: playedSeconds(),
        currentTime: v.currentTime,
        buffered: v.buffered.length ? v.buffered.end(v.buffered.length - 1) : 0,
        mediaError: v.error && v.error.code,
        width: v.videoWidth,
        height: v.videoHeight,
        frames: v.getVideoPlaybackQuality().totalVideoFrames,
      };
    });
    result.waited = waited;
    result.mse = mse;
    result.pageErrors = pageErrors;
  } finally {
    await context.close();
  }
  console.log(JSON.stringify(result));
})().catch((e) => { console.error(e && e.stack ? e.stack : e); process.exit(1); });
"""

SOURCE = "/media/clip.mp4"
SECONDS = 4  # of the clip, in segments of one second (test_stream.STREAM_OPTIONS)
# More than the first segments: a player that never sees the playlist grow stops after those.
PLAY_SECONDS = 2.5
WIDTH, HEIGHT = 160, 120  # test_stream.make_media's picture, which the stream options keep


@unittest.skipIf(test_browser.MISSING,
                 f"browser tests need {' and '.join(test_browser.MISSING)} (scripts/setup-deps)")
class BrowserStreamTest(test_stream.StreamGateway):
    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(test_browser.PLAYWRIGHT, "package.json")):
            raise AssertionError("playwright-core is not installed: run scripts/setup-browser-tests")
        # The page and its player as installed: the build fetches hls.min.js (scripts/fetch-hlsjs)
        # and the install puts it beside the page.
        examples = os.path.join(gateway.installed_dir(), "examples")
        for name in ("stream.html", "hls.min.js"):
            if not os.path.isfile(os.path.join(examples, name)):
                raise AssertionError(f"{name} is not in {examples}: build and install the gateway")
        handler = functools.partial(test_browser_upload._QuietFiles, directory=examples)
        cls.pages = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=cls.pages.serve_forever, daemon=True).start()
        cls.addClassCleanup(cls.pages.server_close)
        cls.addClassCleanup(cls.pages.shutdown)
        cls.origin = f"http://127.0.0.1:{cls.pages.server_address[1]}"
        # Only the page's origin: the playlist and segment answers need its CORS headers too.
        cls.OVERRIDES = {"serverconfig.cors": json.dumps([cls.origin])}
        super().setUpClass()
        cls.driver = os.path.join(cls.tmp, "driver.js")
        gateway.write_file(cls.driver, DRIVER)

    @classmethod
    def prepare_remote(cls):
        test_stream.make_media(os.path.join(cls.remote, SOURCE.lstrip("/")), SECONDS, "mp4")

    def drive(self, gateway_url):
        config = {
            "chromium": test_browser.CHROMIUM,
            "userDataDir": tempfile.mkdtemp(dir=self.tmp),
            "timeoutMs": gateway.WAIT_SECONDS * 1000,
            "page": self.origin + "/stream.html",
            "gateway": gateway_url,
            "source": SOURCE,
            "playSeconds": PLAY_SECONDS,
        }
        r = subprocess.run(
            [test_browser.NODE, self.driver, json.dumps(config)], capture_output=True, text=True,
            timeout=gateway.WAIT_SECONDS * 3,
            env=gateway.child_env({"PLAYWRIGHT_CORE": test_browser.PLAYWRIGHT,
                                   "HOME": self.tmp}))
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout.strip().splitlines()[-1])

    def test_the_page_plays_the_stream_through_hls_js(self):
        gw = f"http://127.0.0.1:{self.served.port}"
        result = self.drive(gw)
        self.assertTrue(result["mse"], "this chromium cannot play H.264 and AAC through MSE")
        self.assertFalse(result["failed"], result)
        self.assertEqual(result["pageErrors"], [], result)
        self.assertEqual(result["player"], "hls.js", result)
        self.assertRegex(result["url"],
                         "^" + re.escape(gw + test_stream.STREAM) + r"([0-9a-f-]{36})/\1\.m3u8$")
        self.assertGreaterEqual(result["played"], PLAY_SECONDS, result)
        self.assertEqual((result["width"], result["height"]), (WIDTH, HEIGHT), result)
        self.assertGreater(result["frames"], 0, result)

    def test_a_refused_stream_shows_the_gateways_reason(self):
        disabled = serving.start_serving(
            tempfile.mkdtemp(dir=self.tmp),
            overrides={"serverconfig.cors": json.dumps([self.origin])})
        self.addCleanup(disabled.kill)
        result = self.drive(f"http://127.0.0.1:{disabled.port}")
        self.assertTrue(result["failed"], result)
        # The error answer is readable across origins and its description is what the page shows.
        self.assertRegex(result["state"],
                         r"^failed: HTTP 500: .*Streaming is disabled on this gateway")
        self.assertEqual(result["player"], None, result)
        self.assertEqual(result["pageErrors"], [], result)


if __name__ == "__main__":
    unittest.main()
