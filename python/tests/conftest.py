"""Shared fixtures: the bundled samples and zvconv's decoding of them, the
second opinion every pixel comparison is made against."""
import os
import pathlib
import subprocess
import sys

import numpy
import pytest
from PIL import Image

SAMPLES = pathlib.Path(os.environ.get("ZV_SAMPLES_DIR", pathlib.Path(__file__).parents[2] / "samples"))
ZVCONV = os.environ.get("ZVCONV", "zvconv")

# name, zarvel format, palette picture
SAMPLE_CASES = [
    ("testcard.mki", "MAKI", True),
    ("testcard-mag.mag", "MAG", True),
    ("testcard-pic.pic", "PIC", False),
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


def _big_endian_16(data, at, value):
    data[at:at + 2] = value.to_bytes(2, "big")


def bomb_cases():
    """Test cards whose headers declare far more pixels than their data holds:
    the PIC2 card as 18000 x 18000 and the PIC card as 12000 x 12000, direct
    colour both, so their bitmaps would take 972 MB and 432 MB."""
    p2 = bytearray((SAMPLES / "testcard-pic2.p2").read_bytes())
    _big_endian_16(p2, 116, 18000)
    _big_endian_16(p2, 118, 18000)
    pic = bytearray((SAMPLES / "testcard-pic.pic").read_bytes())
    filler_end = pic.index(b"\x00", pic.index(b"\x1a"))  # behind the comment and the filler
    _big_endian_16(pic, filler_end + 5, 12000)
    _big_endian_16(pic, filler_end + 7, 12000)
    return [("pic2 18000x18000", bytes(p2), 18000), ("pic 12000x12000", bytes(pic), 12000)]


# What answering from the header may cost: far below the smallest bitmap above.
REFUSAL_KILOBYTES = 50 * 1024


def peak_growth(code, data, env=None):
    """Runs `code` in a fresh interpreter with the bytes as `data` and returns
    (how much its peak resident size grew while the code ran, in kB, and
    what the code printed)."""
    script = (
        "import io, resource, sys, zarvel, zarvel.pillow\n"
        "from PIL import Image\n"
        "data = sys.stdin.buffer.read()\n"
        "before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
        + code +
        "\nprint(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)\n")
    done = subprocess.run([sys.executable, "-c", script], input=data, capture_output=True,
                          env={**os.environ, **(env or {})}, timeout=120)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    *said, growth = done.stdout.decode().split("\n")[:-1]
    return int(growth), "\n".join(said)


def header_peek_answered(path=SAMPLES / "testcard-pic2.p2", fourcc=b"PIC2"):
    """Whether the installed format module answers the header peek at all
    (MMIOM_ZV_PEEKHEADER, asked of it directly); hosts fall back to a
    decoding open where it does not, so tests that prove a host decodes
    nothing need it."""
    import ctypes
    import zarvel  # noqa: F401  (loads the MMIO host library)

    mmio = ctypes.CDLL("libzvmmio.so.1")  # already loaded by the module
    mmio.mmioFindIOProc.restype = ctypes.c_void_p
    mmio.mmioFindIOProc.argtypes = [ctypes.c_uint32]
    address = mmio.mmioFindIOProc(int.from_bytes(fourcc, "little"))
    assert address, "no %s module installed" % fourcc
    entry = ctypes.CFUNCTYPE(ctypes.c_ssize_t, ctypes.c_void_p, ctypes.c_ushort, ctypes.c_void_p,
                             ctypes.c_ssize_t)(address)
    name = ctypes.create_string_buffer(str(path).encode())
    info = ctypes.create_string_buffer(256)  # MMIOINFO, fccIOProc at offset 4
    info[4:8] = fourcc
    # ZVPEEKINFO: cbSize, ulFlags, pszFileName, hmmio, pTexts, cbTexts,
    # cbTextsNeeded, then the 1116-byte image header (1160 bytes with padding).
    peek = ctypes.create_string_buffer(1160)
    peek[0:4] = (1160).to_bytes(4, "little")
    peek[8:16] = ctypes.cast(name, ctypes.c_void_p).value.to_bytes(8, "little")
    result = entry(ctypes.addressof(info), 0x8003, ctypes.addressof(peek), 0)
    return result != -2  # MMIOERR_UNSUPPORTED_MESSAGE
