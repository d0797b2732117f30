"""The page used as a person would, for tests/web_test.py: a folder chosen
with pictures that would meet in a ZIP, a damaged file, a non-picture and a
file declaring a huge picture; the ZIP saved and read with unzip and
zipfile; salvage, zoom and the display aspect by keyboard; a 1:1 screenshot
against zvconv's PNG; the module API; the languages; the worker ended after
a big picture and on cancel; a ZIP and a D88 (nested too) whose pictures
show and save by inner path, a 4 GB member and nesting beyond the bound
refused; offline through the service worker."""
import base64, io, json, os, shutil, struct, subprocess, time, zipfile, zlib
import numpy
from PIL import Image

MIB = 1 << 20


def put16be(data, at, value):
    data[at:at + 2] = struct.pack(">H", value)


def pic2_bomb(samples):
    """The PIC2 card declaring 18000 x 18000 (width and height at 116, 118)."""
    data = bytearray(open(os.path.join(samples, "testcard-pic2.p2"), "rb").read())
    put16be(data, 116, 18000)
    put16be(data, 118, 18000)
    return bytes(data)


def mag_200_lines(samples):
    """The MAG card with its screen mode's 200-line bit set: the decoder
    shows each stored line twice (640 x 800)."""
    data = bytearray(open(os.path.join(samples, "testcard-mag.mag"), "rb").read())
    header = data.index(0x1A) + 1
    data[header + 3] |= 0x01
    return bytes(data)


def gradient_png(path):
    """A PNG of 16384 colours, for MAG's colour reduction."""
    y, x = numpy.mgrid[0:128, 0:128]
    rgb = numpy.stack([x * 2, y * 2, (x + y) % 256], axis=-1).astype(numpy.uint8)
    Image.fromarray(rgb, "RGB").save(path)


def jp_comment_mag(samples, zvconv, work):
    """The MAG card with a Japanese comment (iTXt in a PNG)."""
    out = os.path.join(work, "jp-comment.mag")
    comment = "日本語のコメント、テスト".encode("cp932")
    subprocess.run([zvconv, os.path.join(samples, "testcard-mag.mag"), out, "--raw", "--set", b"MAG.Comment=" + comment],
                   check=True, capture_output=True)
    with open(out, "rb") as f:
        return f.read()


# What the chosen folder holds, name -> bytes (made from the samples), and
# the ZIP entries the pictures among them must give as PNG.
def folder_files(samples, zvconv, work):
    read = lambda name: open(os.path.join(samples, name), "rb").read()
    mag = read("testcard-mag.mag")
    return {
        "disk1/title.mag": mag,
        "disk2/title.mag": mag_200_lines(samples),
        "jp-comment.mag": jp_comment_mag(samples, zvconv, work),
        "jp-comment.p2": read("testcard-pic2.p2"),
        "絵.pic": read("testcard-pic.pic"),
        "cut.mag": mag[:4000],
        "bomb.p2": pic2_bomb(samples),
        "README.txt": b"Pictures of the test disk.\n",
    }


def d88_of(floppy):
    """A PC-98 2HD floppy (77 x 2 tracks of 8 sectors of 1024 bytes) as a
    D88 image: the 0x2B0-byte header with its track table, then each
    sector's 16-byte header and data."""
    out = bytearray(0x2B0)
    out[0x1B] = 0x20  # 2HD
    for track in range(154):
        struct.pack_into("<I", out, 0x20 + 4 * track, len(out))
        for r in range(1, 9):
            out += struct.pack("<4BH2xB5xH", track // 2, track % 2, r, 3, 8, 0, 1024)
            at = (track * 8 + r - 1) * 1024
            out += floppy[at:at + 1024]
    struct.pack_into("<I", out, 0x1C, len(out))
    return bytes(out)


def floppy_d88(work, files):
    """A D88 of a floppy that mformat formats as the PC-98's MS-DOS does,
    holding files {inner path: bytes}."""
    image = os.path.join(work, "floppy.img")
    subprocess.run(["mformat", "-C", "-i", image, "-t", "77", "-h", "2", "-s", "8", "-S", "3", "-r", "6", "-c", "1",
                    "-m", "0xfe", "::"], check=True, capture_output=True)
    for inner, data in files.items():
        source = os.path.join(work, "member")
        with open(source, "wb") as f:
            f.write(data)
        parts = inner.split("/")
        for depth in range(1, len(parts)):
            subprocess.run(["mmd", "-D", "s", "-i", image, "::/" + "/".join(parts[:depth])], capture_output=True)
        subprocess.run(["mcopy", "-i", image, source, "::/" + inner], check=True, capture_output=True)
    with open(image, "rb") as f:
        return d88_of(f.read())


def zip_of(files):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files.items():
            z.writestr(name, data)
    return out.getvalue()


def zip_bomb(data):
    """A ZIP whose one member declares 4 GB in its central directory."""
    out = bytearray(zip_of({"huge.mag": data}))
    central = out.rfind(b"PK\x01\x02")
    struct.pack_into("<I", out, central + 24, 0xFFFFFFF0)
    return bytes(out)


def containers(samples, work):
    """Archives and disk images chosen on the page, name -> bytes, and the
    cards their pictures must give, card name -> the sample it holds."""
    read = lambda name: open(os.path.join(samples, name), "rb").read()
    disk = floppy_d88(work, {"PICS/TITLE.MAG": read("testcard-mag.mag"), "PICS/CARD.PIC": read("testcard-pic.pic"),
                             "README.DOC": b"not a picture"})
    deep = read("testcard-mag.mag")
    for level in range(5):
        deep = zip_of({f"level{level}.zip" if level else "deep.mag": deep})
    chosen = {"disk.d88": disk, "pics.zip": zip_of({"art/カード.p2": read("testcard-pic2.p2"), "inner/disk.d88": disk,
                                                    "../up.pic": read("testcard-pic.pic")}),
              "bomb.zip": zip_bomb(read("testcard-mag.mag")), "deep.zip": deep}
    cards = {"disk.d88/PICS/TITLE.MAG": "testcard-mag.mag", "disk.d88/PICS/CARD.PIC": "testcard-pic.pic",
             "pics.zip/art/カード.p2": "testcard-pic2.p2", "pics.zip/inner/disk.d88/PICS/TITLE.MAG": "testcard-mag.mag",
             "pics.zip/inner/disk.d88/PICS/CARD.PIC": "testcard-pic.pic", "pics.zip/up.pic": "testcard-pic.pic"}
    return chosen, cards


ZIP_NAMES = {"pick/disk1/title.png": "disk1/title.mag", "pick/disk2/title.png": "disk2/title.mag",
             "pick/jp-comment.mag.png": "jp-comment.mag", "pick/jp-comment.p2.png": "jp-comment.p2", "pick/絵.png": "絵.pic"}


def png_chunks(data):
    """(type, data) of a PNG's chunks, IDAT joined and inflated."""
    chunks, idat, at = [], b"", 8
    while at < len(data):
        length, kind = struct.unpack_from(">I4s", data, at)
        body = data[at + 8:at + 8 + length]
        if kind == b"IDAT":
            idat += body
        else:
            chunks.append((kind.decode(), body))
        at += 12 + length
    return chunks, zlib.decompress(idat)


def png_rgb(data):
    return numpy.asarray(Image.open(io.BytesIO(data)).convert("RGB"))


def zvconv_png(zvconv, source, work):
    out = os.path.join(work, "zvconv.png")
    subprocess.run([zvconv, source, out], check=True, capture_output=True)
    with open(out, "rb") as f:
        return f.read()


class User:
    def __init__(self, browser, base, work, args):
        self.b, self.base, self.work, self.args = browser, base, work, args
        self.samples = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "samples")
        self.failures = []

    def check(self, ok, what):
        if not ok:
            self.failures.append(what)
        return ok

    def js(self, expression):
        return self.b.evaluate(self.session, expression)

    def wait(self, condition):
        from web_test import wait_for
        wait_for(self.b, self.session, condition)

    def open(self, url):
        self.session = self.b.page(url)
        self.wait("window.zarvelPage")
        self.js("window.zarvelPage.ready")

    def reload(self):
        """The page again in the same tab: navigation returns once the new
        document is there, so that what follows runs in it."""
        url = self.js("location.href")
        self.b.send("Page.navigate", self.session, url=url)
        self.wait("window.zarvelPage")
        self.js("window.zarvelPage.ready")

    def key(self, key):
        codes = {"ArrowRight": 39, "ArrowLeft": 37}
        down = {"text": key} if len(key) == 1 else {"windowsVirtualKeyCode": codes[key]}
        self.b.send("Input.dispatchKeyEvent", self.session, type="keyDown" if len(key) == 1 else "rawKeyDown", key=key, **down)
        self.b.send("Input.dispatchKeyEvent", self.session, type="keyUp", key=key)

    def choose_folder(self, folder):
        node = self.b.send("Runtime.evaluate", self.session, expression="document.getElementById('folder')")["result"]
        self.b.send("DOM.setFileInputFiles", self.session, files=[folder], objectId=node["objectId"])

    def idle(self):
        self.wait("!window.zarvelPage.page.busy")

    def status(self):
        return self.js("document.getElementById('status').textContent")

    def cards(self):
        return self.js("""[...document.querySelectorAll('#pictures > li')].map(li => ({
            name: li.getAttribute('aria-label'), failed: li.classList.contains('failed'),
            text: li.querySelector('.error') ? li.querySelector('.error').textContent : '',
            hint: !!li.querySelector('.hint'), notes: li.querySelectorAll('.notes li').length }))""")

    def run(self):
        folder = os.path.join(self.work, "pick")
        for name, data in folder_files(self.samples, self.args.zvconv, self.work).items():
            os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        self.from_disk()
        self.open(self.base + "/index.html")
        self.check(self.js("document.getElementById('toolbar').hidden"), "the toolbar (Save all) shows before any picture")
        self.choose_folder(folder)
        self.wait("document.querySelectorAll('#pictures > li').length === 7")
        self.idle()
        self.folder_read()
        self.save_zip(folder)
        self.salvage()
        self.zoom_and_aspect()
        self.screenshot_1to1(folder)
        self.colour_reduction()
        self.oversized()
        self.workers()
        self.api()
        self.containers()
        self.languages()
        self.offline()
        return self.failures

    def from_disk(self):
        """Opened as a file, the page starts its worker and reads a picture."""
        self.open("file://" + os.path.join(self.work, "root", "index.html"))
        card = base64.b64encode(open(os.path.join(self.samples, "testcard-pic.pic"), "rb").read()).decode()
        got = self.js(f"""(async () => {{
            const bytes = Uint8Array.from(atob({json.dumps(card)}), c => c.charCodeAt(0));
            await window.zarvelPage.handleFiles([new File([bytes], 'card.pic')]);
            return document.getElementById('status').textContent; }})()""")
        self.check(got == "1 picture shown.", f"from file:// the page says {got!r}")

    def folder_read(self):
        cards = {c["name"]: c for c in self.cards()}
        self.check(self.status() == "5 pictures shown, 2 files cannot be read, 1 file that is not a picture skipped.",
                   f"status after the folder: {self.status()!r}")
        self.check("pick/README.txt" not in cards, "the non-picture has a card")
        bomb = cards.get("pick/bomb.p2", {})
        self.check("18000 x 18000" in bomb.get("text", "") and "512 MiB" in bomb.get("text", ""),
                   f"the 18000 x 18000 PIC2 is not refused with its size and the page's limit: {bomb}")
        # No worker grew past its first memory: a worker that does is ended.
        self.check(self.js("window.zarvelPage.page.generation") == 1, "a worker was ended: its memory grew")
        self.check(self.js("window.zarvelPage.page.workerMemory") <= 256 * MIB, "the module grew")
        cut = cards.get("pick/cut.mag", {})
        self.check(cut.get("failed") and cut.get("hint"), f"the cut MAG fails without the salvage hint: {cut}")
        self.check(not any("std::" in c["text"] for c in cards.values()), "C++ exception text shown")
        labels = self.js("[...document.querySelectorAll('#pictures button')].map(b => b.getAttribute('aria-label'))")
        self.check(len(labels) == len(set(labels)), "two buttons share an accessible name")

    def download(self, click):
        downloads = os.path.join(self.work, "downloads")
        shutil.rmtree(downloads, ignore_errors=True)
        os.makedirs(downloads)
        self.b.send("Browser.setDownloadBehavior", behavior="allow", downloadPath=downloads)
        self.js(click)
        self.idle()
        for _ in range(600):
            done = [f for f in os.listdir(downloads) if not f.endswith(".crdownload")]
            if done:
                with open(os.path.join(downloads, done[0]), "rb") as f:
                    return done[0], f.read()
            time.sleep(0.05)
        raise RuntimeError("no download")

    def save_zip(self, folder):
        name, data = self.download("document.getElementById('all-zip').click()")
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(data)
        with zipfile.ZipFile(path) as z:
            infos = z.infolist()
            self.check({i.filename for i in infos} == set(ZIP_NAMES), f"zipfile names {[i.filename for i in infos]}")
            self.check(all(i.flag_bits & 0x800 and i.create_system == 3 for i in infos), "not UTF-8 flagged, made by Unix")
            entries = {i.filename: z.read(i) for i in infos}
        out = os.path.join(self.work, "unzipped")
        env = dict(os.environ, LC_ALL="C.UTF-8")
        subprocess.run(["unzip", "-q", "-o", path, "-d", out], check=True, env=env)
        found = {os.path.relpath(os.path.join(d, f), out) for d, _, fs in os.walk(out) for f in fs}
        self.check(found == set(ZIP_NAMES), f"unzip gives {sorted(found)}")
        for entry, source in ZIP_NAMES.items():
            want = zvconv_png(self.args.zvconv, os.path.join(folder, source), self.work)
            got = entries.get(entry, b"")
            if not self.check(got[:8] == b"\x89PNG\r\n\x1a\n", f"{entry} is not a PNG"):
                continue
            (got_chunks, got_rows), (want_chunks, want_rows) = png_chunks(got), png_chunks(want)
            self.check(got_chunks == want_chunks, f"{entry}: chunks {got_chunks[:4]} != zvconv's {want_chunks[:4]}")
            # The rows before compression, filter bytes included, as libpng makes them.
            self.check(got_rows == want_rows, f"{entry}: rows or filters differ from zvconv's")
            self.check(numpy.array_equal(png_rgb(got), png_rgb(want)), f"{entry}: pixels differ from zvconv's")

    def salvage(self):
        self.js("document.getElementById('salvage').click()")
        self.idle()
        cards = {c["name"]: c for c in self.cards()}
        self.check(len(cards) == 7, f"salvage changed the cards: {sorted(cards)}")
        cut = cards.get("pick/cut.mag", {})
        self.check(not cut.get("failed") and cut.get("notes"), f"salvage did not read the cut MAG again: {cut}")
        self.check(self.status() == "6 pictures shown, 1 file cannot be read, 1 file that is not a picture skipped.",
                   f"status after salvage: {self.status()!r}")

    def canvas_size(self, name):
        return self.js(f"""(() => {{ const li = [...document.querySelectorAll('#pictures > li')]
            .find(l => l.getAttribute('aria-label') === {json.dumps(name)});
            const r = li.querySelector('canvas').getBoundingClientRect(); return [r.width, r.height]; }})()""")

    def zoom_and_aspect(self):
        # The cards: bomb.p2, cut.mag, disk1/title.mag, disk2/title.mag (200
        # lines shown twice), jp-comment.mag, jp-comment.p2, 絵.pic.
        self.js("document.querySelector('#pictures > li').focus()")
        for key in ["ArrowRight"] * 4 + ["ArrowLeft"]:
            self.key(key)
        name = "pick/disk2/title.mag"
        focused = self.js("document.activeElement.getAttribute('aria-label')")
        self.check(focused == name, f"arrow keys moved to {focused}")
        cases = [("1", [640, 800]), ("2", [1280, 1600]), ("a", [1280, 800]), ("1", [640, 400]), ("a", [640, 800])]
        for key, size in cases:
            self.key(key)
            got = self.canvas_size(name)
            self.check(got == size, f"key {key}: {name} shown {got}, not {size}")
        self.key("0")
        width = self.canvas_size(name)[0]
        self.check(0 < width < 640, f"fit shows {width} wide")

    def screenshot_1to1(self, folder):
        self.key("1")
        name = "pick/disk1/title.mag"
        rect = self.js(f"""(() => {{ const li = [...document.querySelectorAll('#pictures > li')]
            .find(l => l.getAttribute('aria-label') === {json.dumps(name)});
            const c = li.querySelector('canvas'); c.scrollIntoView({{ block: "center" }}); const r = c.getBoundingClientRect();
            return [r.x + scrollX, r.y + scrollY, r.width, r.height]; }})()""")
        clip = dict(zip(["x", "y", "width", "height"], map(round, rect)), scale=1)  # the canvas is drawn snapped to pixels
        shot = self.b.send("Page.captureScreenshot", self.session, format="png", clip=clip, captureBeyondViewport=False)
        got = png_rgb(base64.b64decode(shot["data"]))
        want = png_rgb(zvconv_png(self.args.zvconv, os.path.join(folder, "disk1/title.mag"), self.work))
        if not self.check(got.shape == want.shape and numpy.array_equal(got, want), f"1:1 screenshot {got.shape} {rect} differs from zvconv's PNG"):
            Image.fromarray(got).save(os.path.join(os.environ.get("ZV_WEB_KEEP", self.work), "screenshot-1to1.png"))
        self.key("0")

    def colour_reduction(self):
        path = os.path.join(self.work, "gradient.png")
        gradient_png(path)
        with open(path, "rb") as f:
            data = base64.b64encode(f.read()).decode()
        got = self.js(f"""(async () => {{
            const p = window.zarvelPage, page = p.page;
            const bytes = Uint8Array.from(atob({json.dumps(data)}), c => c.charCodeAt(0));
            await p.handleFiles([new File([bytes], 'gradient.png')]);
            const entry = page.entries[page.entries.length - 1], out = {{}};
            for (const dither of [true, false]) {{
              document.getElementById('dither').checked = dither;
              const mag = await p.encode(entry, 'MAG');
              const back = await p.decodeBytes(mag);
              const colours = new Set();
              for (let i = 0; i < back.rgba.length; i += 4) colours.add(back.rgba[i] << 16 | back.rgba[i + 1] << 8 | back.rgba[i + 2]);
              out[dither] = [back.format, colours.size, Array.from(back.rgba.slice(0, 4096)).join()];
            }}
            return out;
        }})()""")
        on, off = got["true"], got["false"]
        self.check(on[0] == "MAG" and 200 < on[1] <= 256 and 200 < off[1] <= 256, f"reduced to {on[1]} and {off[1]} colours")
        self.check(on[2] != off[2], "dithering on and off give the same pixels")

    def oversized(self):
        """A 24 x 49920 PIC (29 bytes) fitted: no taller than most of the window."""
        corpus = os.path.join(self.samples, "..", "fuzz", "corpus", "pic-cov-129b3fb84672")
        data = base64.b64encode(open(corpus, "rb").read()).decode()
        got = self.js(f"""(async () => {{
            const p = window.zarvelPage, page = p.page;
            const bytes = Uint8Array.from(atob({json.dumps(data)}), c => c.charCodeAt(0));
            await p.handleFiles([new File([bytes], 'tall.pic')]);
            const entry = page.entries.find(e => e.name === 'tall.pic');
            const r = entry.card.querySelector('canvas').getBoundingClientRect();
            return [r.height, innerHeight, !!entry.card.querySelector('.scaled')]; }})()""")
        self.check(0 < got[0] <= 0.7 * got[1] + 1 and got[2], f"the 24 x 49920 picture is shown {got[0]} tall in {got[1]}")

    def workers(self):
        got = self.js("""(async () => {
            const p = window.zarvelPage, page = p.page;
            const file = new File([await (await fetch('/files/testcard-mag.mag')).blob()], 'again.mag');
            const before = page.generation;
            page.workerKeepBytes = 0;
            await p.handleFiles([file]);
            page.workerKeepBytes = 256 * 1024 * 1024;
            const ended = page.generation - before;
            const many = Array.from({ length: 30 }, (_, i) => new File([file], `copy${String(i).padStart(2, '0')}.mag`));
            const reading = p.handleFiles(many);
            p.cancel();
            await reading;
            const cancelled = document.getElementById('status').textContent;
            const shown = page.entries.filter(e => e.name.startsWith('copy')).length;
            const pasted = new DataTransfer();
            pasted.items.add(new File([file], 'after.mag'));
            document.dispatchEvent(new ClipboardEvent('paste', { clipboardData: pasted, bubbles: true, cancelable: true }));
            const t0 = Date.now(), read = () => page.entries.find(e => e.name === 'after.mag') && !page.busy;
            await new Promise(resolve => { const poll = () => read() || Date.now() - t0 > 30000 ? resolve() : setTimeout(poll, 20); poll(); });
            return { ended, cancelled, shown, after: !!page.entries.find(e => e.name === 'after.mag' && e.picture) };
        })()""")
        self.check(got["ended"] == 1, f"the worker that held a picture was not ended ({got['ended']})")
        self.check("Cancelled" in got["cancelled"] and got["shown"] < 30, f"cancel: {got}")
        self.check(got["after"], "a picture pasted after a cancel is not read")

    def api(self):
        got = self.js("""(async () => {
            const { default: createZarvel } = await import('/zarvel.js');
            const z = await createZarvel();
            const blob = await (await fetch('/files/testcard-mag.mag')).blob();
            const buffer = await blob.arrayBuffer();
            const out = {};
            out.buffer = z.decode(buffer).width;
            const promised = z.decode(blob);
            out.promise = promised instanceof Promise;
            out.blob = (await promised).height;
            const viewed = z.decode(new Uint8Array(buffer), { view: true });
            out.view = viewed.rgba.buffer === z.HEAPU8.buffer;
            const copy = z.decode(buffer);
            out.sameView = viewed.rgba.every((v, i) => v === copy.rgba[i]);
            try { z.encode(copy, 'MAG', { texts: [{ key: 'Comment', value: 'café' }] }); out.cafe = 'taken'; }
            catch (e) { out.cafe = e.message; }
            const image = new ImageData(copy.rgba.slice(), copy.width, copy.height);
            const back = z.decode(z.encode(image, 'PIC2', { name: 'カード.p2' }));
            out.imageData = back.rgba.every((v, i) => v === copy.rgba[i]);
            out.name = (back.texts.find(t => t.key === 'Name') || {}).value;
            out.limits = z.limits();
            return out;
        })()""")
        self.check(got["buffer"] == 640 and got["promise"] and got["blob"] == 400, f"decode of ArrayBuffer / Blob: {got}")
        self.check(got["view"] and got["sameView"], "decode {view: true} does not view the module's memory")
        self.check("U+00E9 'é' has no Shift-JIS form" in got["cafe"], f"encode of café: {got['cafe']}")
        self.check(got["imageData"], "encode(ImageData) does not round-trip")
        self.check(got["name"] == "カード", f"the PIC2's name field holds {got['name']!r}")
        self.check(got["limits"] == {"pictureBytes": 512 * MIB, "memoryBytes": 1024 * MIB,
                                     "memberBytes": 256 * MIB, "containerDepth": 4}, f"limits {got['limits']}")

    def containers(self):
        """Archives and disk images chosen: their pictures shown as cards
        named by their inner paths, nested ones too, a name leaving its
        archive kept inside with a note, saved in the ZIP under
        those paths with zvconv's pixels; a member declaring 4 GB refused
        before it is inflated, nesting beyond the bound refused, both with
        their reason."""
        self.js("document.getElementById('clear').click()")
        folder = os.path.join(self.work, "containers")
        os.makedirs(folder, exist_ok=True)
        chosen, want = containers(self.samples, self.work)
        for name, data in chosen.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        node = self.b.send("Runtime.evaluate", self.session, expression="document.getElementById('files')")["result"]
        self.b.send("DOM.setFileInputFiles", self.session, files=[os.path.join(folder, n) for n in chosen],
                    objectId=node["objectId"])
        self.wait("document.querySelectorAll('#pictures > li').length === 8")
        self.idle()
        cards = {c["name"]: c for c in self.cards()}
        notes = self.js("""[...document.querySelectorAll('#pictures > li')].filter(li => li.getAttribute('aria-label')
            === 'pics.zip/up.pic').map(li => li.querySelector('.notes').textContent).join('')""")
        self.check('a member named "../up.pic" is read as "up.pic"' in notes, f"the renamed member's note: {notes!r}")
        shown = {n for n, c in cards.items() if not c["failed"]}
        self.check(shown == set(want), f"the pictures inside: {sorted(cards)}")
        bomb = cards.get("bomb.zip/huge.mag", {})
        self.check(bomb.get("failed") and "4294967280 bytes" in bomb["text"] and "limit" in bomb["text"],
                   f"the member declaring 4 GB: {bomb}")
        deep = cards.get("deep.zip", {})
        self.check(deep.get("failed") and "nest deeper than 4" in deep["text"], f"nesting beyond the bound: {deep}")
        self.check("2 files that are not pictures skipped" in self.status(), f"status: {self.status()!r}")
        name, data = self.download("document.getElementById('all-zip').click()")
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            entries = {i.filename: z.read(i) for i in z.infolist()}
        saved = {n.rsplit(".", 1)[0] + ".png": source for n, source in want.items()}
        self.check(set(entries) == set(saved), f"the ZIP of the pictures inside holds {sorted(entries)}")
        for entry, source in saved.items():
            if not self.check(entry in entries, f"{entry} is not saved"):
                continue
            png = zvconv_png(self.args.zvconv, os.path.join(self.samples, source), self.work)
            self.check(numpy.array_equal(png_rgb(entries[entry]), png_rgb(png)), f"{entry}: pixels differ from zvconv's {source}")
        self.js("document.getElementById('clear').click()")

    def languages(self):
        session = self.session
        self.b.send("Emulation.setUserAgentOverride", session, userAgent="Mozilla/5.0", acceptLanguage="ja-JP,ja")
        self.js("localStorage.removeItem('zarvel-language')")
        self.reload()
        got = self.js("[document.documentElement.lang, document.getElementById('status').textContent]")
        self.check(got[0] == "ja" and got[1].startswith("準備ができました"), f"Japanese browser: {got}")
        self.js("const s = document.getElementById('language'); s.value = 'en'; s.dispatchEvent(new Event('change')); true")
        got = self.js("[document.documentElement.lang, document.querySelector('[data-text=chooseFiles]').textContent]")
        self.check(got == ["en", "Choose files"], f"switched to English: {got}")
        self.b.send("Emulation.setUserAgentOverride", session, userAgent="Mozilla/5.0", acceptLanguage="en")

    def offline(self):
        self.wait("navigator.serviceWorker.controller")
        # The browser's own cache out of the way: only the service worker's copy can answer.
        self.b.send("Network.enable", self.session)
        self.b.send("Network.setCacheDisabled", self.session, cacheDisabled=True)
        self.server_down()
        self.reload()
        status = self.status()
        self.check(status.startswith("Ready"), f"offline the page says {status!r}")
