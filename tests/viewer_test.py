"""zvview on a virtual X display (run under xvfb-run): each sample opens and
shows at 1:1 exactly as zvconv writes it to PNG; keys change the zoom, the
picture and the display aspect; a folder, a cut file and a picture too large
for a viewer. The program's state comes from ZVVIEW_STATE_FILE.
    viewer_test.py ZVVIEW ZVCONV SAMPLES_DIR"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

import numpy
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from eog_check import read_xwd  # noqa: E402

ZVVIEW, ZVCONV, SAMPLES = sys.argv[1:4]
SAMPLE_NAMES = ["testcard-mag.mag", "testcard-pic.pic", "testcard-pic2.p2", "testcard.mki"]
TMP = tempfile.mkdtemp(prefix="zvview-test-")
STATE = os.path.join(TMP, "state.json")


class Viewer:
    def __init__(self, *paths):
        if os.path.exists(STATE):
            os.remove(STATE)
        env = dict(os.environ, ZVVIEW_STATE_FILE=STATE, LANG="C.UTF-8")
        self.proc = subprocess.Popen([ZVVIEW, *paths], env=env, stderr=subprocess.DEVNULL)
        # No window manager gives the window the keyboard: the test does.
        self.wait(lambda s: True, "a window")
        found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid", str(self.proc.pid)],
                               capture_output=True, text=True, timeout=30).stdout.split()
        subprocess.run(["xdotool", "windowfocus", "--sync", found[-1]], check=True, timeout=30)
        subprocess.run(["xdotool", "mousemove", "400", "300"], check=True)

    def state(self):
        try:
            with open(STATE) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def wait(self, ok, what, seconds=30):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            s = self.state()
            if s is not None and ok(s):
                return s
            if self.proc.poll() is not None:
                raise SystemExit(f"viewer_test: zvview ended waiting for {what}")
            time.sleep(0.1)
        raise SystemExit(f"viewer_test: no {what}; state {self.state()}")

    def key(self, name, ok, what):
        subprocess.run(["xdotool", "key", name], check=True)
        return self.wait(ok, what)

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


def screen():
    shot = os.path.join(TMP, "screen.xwd")
    with open(shot, "wb") as f:
        subprocess.run(["xwd", "-root", "-silent"], stdout=f, check=True)
    return read_xwd(shot)


def zvconv_png(path):
    out = os.path.join(TMP, os.path.basename(path) + ".png")
    subprocess.run([ZVCONV, path, out], check=True, stdout=subprocess.DEVNULL)
    return numpy.asarray(Image.open(out).convert("RGB"))


def shows_exactly(viewer, expected):
    """The screen inside the picture's rectangle equals expected, pixel for pixel."""
    for _ in range(50):
        x, y, w, h = viewer.state()["rect"]
        if (h, w) == expected.shape[:2]:
            if numpy.array_equal(screen()[y : y + h, x : x + w], expected):
                return True
        time.sleep(0.1)
    return False


def check_samples_and_keys():
    v = Viewer(os.path.join(SAMPLES, SAMPLE_NAMES[0]))
    v.wait(lambda s: s["count"] == 4 and s["thumbnails"] == 4, "folder of samples with thumbnails")
    v.key("1", lambda s: s["zoom"] == 1, "1:1 zoom")
    for i, name in enumerate(SAMPLE_NAMES):
        s = v.wait(lambda s: s["index"] == i, f"sample {name}")
        assert s["file"].endswith(name) and not s["error"], s
        assert shows_exactly(v, zvconv_png(os.path.join(SAMPLES, name))), f"{name}: the 1:1 screen differs from zvconv's PNG"
        if i + 1 < len(SAMPLE_NAMES):
            v.key("Right", lambda s: s["index"] == i + 1, "the next picture")
    v.key("Right", lambda s: s["index"] == 3, "the last picture kept at the end")
    v.key("Home", lambda s: s["index"] == 0, "the first picture")
    v.key("Page_Down", lambda s: s["index"] == 1, "Page Down")
    v.key("Page_Up", lambda s: s["index"] == 0, "Page Up")
    v.key("2", lambda s: s["zoom"] == 2 and s["rect"][2:] == [1280, 800], "2x zoom")
    v.key("plus", lambda s: s["zoom"] == 3 and s["rect"][2:] == [1920, 1200], "zoom in")
    v.key("minus", lambda s: s["zoom"] == 2, "zoom out")
    v.key("0", lambda s: s["zoom"] == 0 and s["rect"][2] < 1280, "fit")
    v.key("F11", lambda s: s["fullScreen"], "full screen")
    v.key("Escape", lambda s: not s["fullScreen"], "leaving full screen")
    v.close()


def two_hundred_line_mag():
    """The MAG test card's even rows with the 200-line bit: shown 640 x 400."""
    import zarvel

    card = zarvel.open(os.path.join(SAMPLES, "testcard-mag.mag"))
    half = zarvel.Picture(numpy.ascontiguousarray(card.pixels[::2]), palette=card.palette)
    data = bytearray(zarvel.encode(half, "mag"))
    data[data.index(0x1A) + 1 + 3] |= 0x01
    path = os.path.join(TMP, "line200.mag")
    with open(path, "wb") as f:
        f.write(data)
    return path


def check_aspect():
    v = Viewer(two_hundred_line_mag())
    v.wait(lambda s: s["aspect"] and (s["width"], s["height"]) == (640, 400), "the display aspect (640 x 400)")
    v.key("a", lambda s: not s["aspect"] and (s["width"], s["height"]) == (640, 200), "the stored grid (640 x 200)")
    v.key("a", lambda s: s["aspect"] and s["height"] == 400, "the display aspect again")
    v.close()


def check_folder_cut_and_bomb():
    folder = os.path.join(TMP, "folder")
    os.mkdir(folder)
    for name in SAMPLE_NAMES:
        shutil.copy(os.path.join(SAMPLES, name), folder)
    with open(os.path.join(folder, "notes.txt"), "w") as f:
        f.write("not a picture\n")
    v = Viewer(folder)
    v.wait(lambda s: s["count"] == 4 and s["index"] == 0 and not s["error"], "the folder's four pictures")
    v.close()

    archive = os.path.join(TMP, "cards.zip")
    with zipfile.ZipFile(archive, "w") as z:
        for name in SAMPLE_NAMES:
            z.write(os.path.join(SAMPLES, name), "PICS/" + name)
    v = Viewer(archive)
    s = v.wait(lambda s: s["count"] == 4 and s["thumbnails"] == 4 and not s["error"], "the archive's four pictures")
    assert s["file"] == archive + "+PICS/" + SAMPLE_NAMES[0], s
    v.key("1", lambda s: s["zoom"] == 1, "1:1 zoom")
    assert shows_exactly(v, zvconv_png(os.path.join(SAMPLES, SAMPLE_NAMES[0]))), "the archive's picture differs"
    v.close()

    card = open(os.path.join(SAMPLES, "testcard-mag.mag"), "rb").read()
    cut = os.path.join(TMP, "cut.mag")
    with open(cut, "wb") as f:
        f.write(card[: len(card) * 2 // 3])
    v = Viewer(cut)
    v.wait(lambda s: not s["error"] and s["damage"] and s["height"] == 400, "the cut file shown with its note")
    v.close()

    bomb = bytearray(open(os.path.join(SAMPLES, "testcard-pic2.p2"), "rb").read())
    bomb[116:120] = (18000).to_bytes(2, "big") * 2
    path = os.path.join(TMP, "bomb.p2")
    with open(path, "wb") as f:
        f.write(bomb)
    v = Viewer(path)
    v.wait(lambda s: "limit" in s["error"] and s["width"] == 0, "the refusal of a picture too large")
    v.close()


try:
    check_samples_and_keys()
    check_aspect()
    check_folder_cut_and_bomb()
    print("viewer test passed")
finally:
    shutil.rmtree(TMP, ignore_errors=True)
