#!/usr/bin/env python3
"""The WebAssembly page in headless Chromium, driven over the DevTools
protocol on a pipe: every sample and corpus file decoded through zarvel.js
must give zvconv's pixels (and fail where zvconv fails), encode -> decode
must round-trip for MAG and PIC2, the module API takes what it promises,
the page used as a person would (a folder chosen, saved as a ZIP, the
pictures inside a ZIP and a D88 with their inner paths, salvage,
zoom and aspect by keyboard, a hostile file, the languages, offline), and
the page with the samples dropped on it is saved as a screenshot."""
import argparse, base64, functools, hashlib, http.server, json, os, shutil
import struct, subprocess, sys, tempfile, threading
import numpy
import web_user

OLD_FORMATS = {"MAKI", "MAG", "PIC2", "PIC"}
# Larger pictures need more than a browser tab's memory for the bitmap and
# its RGBA copy; they are left out of the comparison.
MAX_PIXELS = 1 << 26


def rgba_of_dump(path):
    """RGBA rows top-down of zvconv's raw MMIO image: the 1116-byte header
    (BITMAPINFOHEADER2 at 28, palette of blue, green, red, 0 at 92), then
    the bottom-up bitmap, rows padded to 4 bytes."""
    with open(path, "rb") as f:
        raw = f.read()
    width, height = struct.unpack_from("<II", raw, 32)
    bits = struct.unpack_from("<H", raw, 42)[0]
    stride = (width * bits + 31) // 32 * 4
    rows = numpy.frombuffer(raw, numpy.uint8, stride * height, 1116).reshape(height, stride)[::-1]
    if bits == 24:
        rgb = rows[:, :width * 3].reshape(height, width, 3)[:, :, ::-1]
    else:
        palette = numpy.frombuffer(raw, numpy.uint8, 1024, 92).reshape(256, 4)[:, 2::-1]
        shifts = numpy.arange(8 - bits, -1, -bits, dtype=numpy.uint8)
        indices = ((rows[:, :, None] >> shifts) & ((1 << bits) - 1)).reshape(height, -1)[:, :width]
        rgb = palette[indices]
    rgba = numpy.full((height, width, 4), 255, numpy.uint8)
    rgba[:, :, :3] = rgb
    return width, height, rgba.tobytes()


def expected_pixels(zvconv, files, work):
    """name -> [width, height, sha256 of RGBA] of zvconv's decode, None when
    zvconv fails; JPEG, PNG and very large pictures are left out."""
    out = subprocess.run([zvconv, "info", "--json", *files], capture_output=True, text=True)
    formats = {os.path.abspath(i["file"]): i for i in (json.loads(line) for line in out.stdout.splitlines() if line.strip())}
    dump = os.path.join(work, "dump.mmim")
    expected = {}
    for f in files:
        info = formats.get(os.path.abspath(f))
        if info is not None and "error" in info:
            info = None  # a file zvconv cannot read: the page must refuse it too
        size = info and info["header"]["BMPInfoHeader2"]
        if info is not None and (info["format"] not in OLD_FORMATS or size["cx"] * size["cy"] > MAX_PIXELS):
            continue
        name = os.path.basename(f)
        ok = info is not None and subprocess.run([zvconv, "dump", f, dump], capture_output=True).returncode == 0
        if not ok:
            expected[name] = None
            continue
        width, height, rgba = rgba_of_dump(dump)
        expected[name] = [width, height, hashlib.sha256(rgba).hexdigest()]
    return expected


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve(root):
    handler = functools.partial(QuietHandler, directory=root)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class Browser:
    """Chromium with --remote-debugging-pipe: JSON messages, NUL-terminated,
    written to its fd 3 and read from its fd 4."""

    def __init__(self, chromium, profile):
        to_r, self.to_w = os.pipe()
        self.from_r, from_w = os.pipe()
        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--remote-debugging-pipe", "--user-data-dir=" + profile, "--window-size=1200,900",
                 "--force-color-profile=srgb"]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")

        def fds():
            os.dup2(to_r, 3)
            os.dup2(from_w, 4)
        self.proc = subprocess.Popen([chromium, *flags, "about:blank"], preexec_fn=fds, pass_fds=(3, 4),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_r)
        os.close(from_w)
        self.reader = os.fdopen(self.from_r, "rb")
        self.next_id = 0
        self.buffer = b""

    def send(self, method, session=None, **params):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params}
        if session:
            msg["sessionId"] = session
        os.write(self.to_w, json.dumps(msg).encode() + b"\0")
        while True:
            reply = self._message()
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply["result"]

    def _message(self):
        while b"\0" not in self.buffer:
            chunk = self.reader.read1(1 << 16)
            if not chunk:
                raise RuntimeError("chromium closed the DevTools pipe")
            self.buffer += chunk
        text, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(text)

    def page(self, url):
        target = self.send("Target.createTarget", url="about:blank")["targetId"]
        session = self.send("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        self.send("Page.navigate", session, url=url)
        return session

    def evaluate(self, session, expression):
        result = self.send("Runtime.evaluate", session, expression=expression, awaitPromise=True, returnByValue=True)
        if "exceptionDetails" in result:
            raise RuntimeError(json.dumps(result["exceptionDetails"])[:2000])
        return result["result"].get("value")

    def close(self):
        self.proc.kill()
        self.proc.wait()


def wait_for(browser, session, condition):
    return browser.evaluate(session, f"""new Promise((resolve, reject) => {{
        const t0 = Date.now();
        const poll = () => {{ try {{ if ({condition}) return resolve(true); }} catch (e) {{}}
          if (Date.now() - t0 > 60000) return reject(new Error("timed out: {condition}"));
          setTimeout(poll, 50); }};
        poll(); }})""")


DECODE_ALL = """(async () => {
  const { default: createZarvel } = await import('/zarvel.js');
  const zarvel = await createZarvel();
  const names = %s, out = {};
  for (const name of names) {
    const bytes = new Uint8Array(await (await fetch('/files/' + name)).arrayBuffer());
    try {
      const p = zarvel.decode(bytes);
      const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', p.rgba));
      out[name] = [p.width, p.height, [...digest].map(b => b.toString(16).padStart(2, '0')).join('')];
    } catch (e) { out[name] = null; }
  }
  return out;
})()"""

ROUND_TRIP = """(async () => {
  const { default: createZarvel } = await import('/zarvel.js');
  const zarvel = await createZarvel();
  const failures = [], done = [];
  const same = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);
  const texts = [{ key: 'Comment', value: 'テスト画像 ABC' }];
  for (const name of %s) {
    const bytes = new Uint8Array(await (await fetch('/files/' + name)).arrayBuffer());
    const pic = zarvel.decode(bytes);
    const cases = [['MAG', {}], ...[0, 1, 2, 3].map(c => ['PIC2', { set: { 'PIC2.CompressionFormat': c } }])];
    for (const [format, options] of cases) {
      const label = `${name} as ${format} ${JSON.stringify(options)}`;
      try {
        const back = zarvel.decode(zarvel.encode(pic, format, { ...options, texts }));
        if (back.width !== pic.width || back.height !== pic.height || !same(back.rgba, pic.rgba)) failures.push(label + ': pixels differ');
        else if (!back.texts.some(t => t.key === 'Comment' && t.value === texts[0].value)) failures.push(label + ': comment ' + JSON.stringify(back.texts));
        else done.push(label);
      } catch (e) {
        if (!(format === 'MAG' && /at most 256 colours/.test(e.message))) failures.push(label + ': ' + e.message);
      }
    }
  }
  let refused = false;
  try { zarvel.encode({ width: 1, height: 1, rgba: new Uint8Array(4) }, 'PIC2', { set: { 'MAG.Comment': 'x' } }); }
  catch (e) { refused = true; }
  if (!refused) failures.push('a MAG setting given to PIC2 was taken');
  return { failures, done, formats: zarvel.formats() };
})()"""

DROP_SAMPLES = """(async () => {
  await window.zarvelPage.ready;
  const dt = new DataTransfer();
  for (const name of %s) {
    const blob = await (await fetch('/files/' + name)).blob();
    dt.items.add(new File([blob], name));
  }
  // Dropped on the status line, outside the box: the whole window takes drops.
  document.getElementById('status').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  return true;
})()"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dist", required=True)
    ap.add_argument("--zvconv", required=True)
    ap.add_argument("--chromium", default="chromium")
    ap.add_argument("--screenshot", required=True)
    ap.add_argument("files", nargs="+")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="zarvel-web-")
    try:
        return run(args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run(args, work):
    expected = expected_pixels(args.zvconv, args.files, work)
    root = os.path.join(work, "root")
    shutil.copytree(args.dist, root)
    os.makedirs(os.path.join(root, "files"))
    for f in args.files:
        shutil.copy(f, os.path.join(root, "files", os.path.basename(f)))
    server = serve(root)
    base = f"http://127.0.0.1:{server.server_address[1]}"
    browser = Browser(args.chromium, os.path.join(work, "profile"))
    failures = []
    try:
        session = browser.page(base + "/index.html")
        wait_for(browser, session, "window.zarvelPage")
        got = browser.evaluate(session, DECODE_ALL % json.dumps(sorted(expected)))
        for name, want in sorted(expected.items()):
            if got.get(name) != want:
                failures.append(f"{name}: page {got.get(name)}, zvconv {want}")
        decoded = sum(1 for v in expected.values() if v)
        print(f"decode: {len(expected)} files, {decoded} pictures, {len(failures)} mismatches")
        samples = sorted(os.path.basename(f) for f in args.files if "/samples/" in os.path.abspath(f))
        trip = browser.evaluate(session, ROUND_TRIP % json.dumps(samples))
        failures += trip["failures"]
        print(f"round trips: {len(trip['done'])} passed; formats {[f['name'] for f in trip['formats']]}")
        browser.evaluate(session, DROP_SAMPLES % json.dumps(samples))
        wait_for(browser, session, f"document.querySelectorAll('#pictures canvas').length === {len(samples)}")
        shot = browser.send("Page.captureScreenshot", session, format="png", captureBeyondViewport=True)
        with open(args.screenshot, "wb") as out:
            out.write(base64.b64decode(shot["data"]))
        print(f"screenshot: {args.screenshot}")
        user = web_user.User(browser, base, work, args)
        user.server_down = lambda: (server.shutdown(), server.server_close())
        found = user.run()
        print(f"the page used: {len(found)} failures")
        failures += found
    finally:
        browser.close()
        server.shutdown()
    for f in failures[:40]:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
