#!/usr/bin/env python3
"""Decode time of one MAG file in the page (zarvel.js in headless Chromium),
with the RGBA copied out and viewed in the module's memory, against the
native decode (zvconv info --check, which decodes and reads the whole
picture, less the time of a run on a tiny picture).
Usage: bench/web_mag.py DIST ZVCONV FILE.mag [TINY_FILE]"""
import os, shutil, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import web_test  # noqa: E402

RUNS = 7


def native_ms(zvconv, path):
    best = float("inf")
    for _ in range(RUNS):
        t0 = time.perf_counter()
        subprocess.run([zvconv, "info", "--check", path], check=True, capture_output=True)
        best = min(best, time.perf_counter() - t0)
    return best * 1000


PAGE = """(async () => {
  const { default: createZarvel } = await import('/zarvel.js');
  const zarvel = await createZarvel();
  const bytes = new Uint8Array(await (await fetch('/files/bench.mag')).arrayBuffer());
  const best = { copy: Infinity, view: Infinity };
  let size = '';
  for (let i = 0; i < %d; i++) {
    for (const form of ['copy', 'view']) {
      const t0 = performance.now();
      const p = zarvel.decode(bytes, { view: form === 'view' });
      best[form] = Math.min(best[form], performance.now() - t0);
      size = p.width + 'x' + p.height;
    }
  }
  return [best.copy, best.view, size];
})()"""


def main():
    dist, zvconv, path = sys.argv[1:4]
    tiny = sys.argv[4] if len(sys.argv) > 4 else os.path.join(os.path.dirname(dist), "..", "samples", "testcard.mki")
    native = native_ms(zvconv, path) - native_ms(zvconv, tiny)
    work = tempfile.mkdtemp(prefix="zarvel-bench-")
    try:
        root = os.path.join(work, "root")
        shutil.copytree(dist, root)
        os.makedirs(os.path.join(root, "files"))
        shutil.copy(path, os.path.join(root, "files", "bench.mag"))
        server = web_test.serve(root)
        browser = web_test.Browser("chromium", os.path.join(work, "profile"))
        try:
            session = browser.page(f"http://127.0.0.1:{server.server_address[1]}/index.html")
            web_test.wait_for(browser, session, "window.zarvelPage")
            copy, view, size = browser.evaluate(session, PAGE % RUNS)
        finally:
            browser.close()
            server.shutdown()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{size} MAG decode: native {native:.1f} ms; page {copy:.1f} ms copied out (ratio {copy / native:.2f}), "
          f"{view:.1f} ms viewed in place (ratio {view / native:.2f})")


if __name__ == "__main__":
    main()
