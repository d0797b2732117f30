"""Shared fixtures: the bundled samples and zvconv's decoding of them, the
second opinion every pixel comparison is made against."""
import os
import pathlib
import subprocess

import numpy
import pytest
from PIL import Image

SAMPLES = pathlib.Path(os.environ.get("ZV_SAMPLES_DIR", pathlib.Path(__file__).parents[2] / "samples"))
ZVCONV = os.environ.get("ZVCONV", "zvconv")

# name, zarvel format, palette picture
SAMPLE_CASES = [
    ("testcard.mki", "MAKI", True),
    ("testcard-mag.mag", "MAG", True),
    ("testcard-pic.pic", "PICJ", False),
    ("testcard-pic2.p2", "PIC2", False),
]


def zvconv_rgb(path, tmp_path):
    """RGB rows of a picture as zvconv decodes it (through a PNG it writes)."""
    out = tmp_path / "zvconv"
    out.mkdir(exist_ok=True)
    subprocess.run([ZVCONV, "convert", str(path), "--to", "png", "--out-dir", str(out)], check=True,
                   stdout=subprocess.DEVNULL)
    with Image.open(out / (pathlib.Path(path).stem + ".png")) as im:
        return numpy.asarray(im.convert("RGB"))


@pytest.fixture(params=SAMPLE_CASES, ids=[c[0] for c in SAMPLE_CASES])
def sample(request):
    name, fmt, indexed = request.param
    return SAMPLES / name, fmt, indexed
