"""What the module is given is checked, and what it refuses says why: max_bytes
and ZARVEL_MAX_PICTURE_BYTES, texts holding NUL, a failed read's reason and
the way to keep what a damaged file holds; Pillow's truncated-image switch
and the PIC2 name field of a saved file."""
import io
import os
import subprocess
import sys

import numpy
import pytest
from PIL import Image, ImageFile

import zarvel
import zarvel.pillow  # noqa: F401 (registers the formats)
from conftest import SAMPLES

MAG = SAMPLES / "testcard-mag.mag"
CUT_MAG = MAG.read_bytes()[:6000]  # the flag data ends early


@pytest.mark.parametrize("value,error", [
    (0, ValueError), (-1, ValueError), (2 ** 64, ValueError),
    (1.5, TypeError), ("x", TypeError), (True, TypeError), (b"1", TypeError),
])
def test_max_bytes_takes_a_whole_number_of_bytes(value, error):
    with pytest.raises(error, match="max_bytes takes"):
        zarvel.open(MAG, max_bytes=value)


def test_a_max_bytes_refusal_names_max_bytes():
    with pytest.raises(zarvel.Error, match=r"^640 x 400 needs 125 KiB, above the limit of 1000 bytes \(max_bytes\)$"):
        zarvel.open(MAG, max_bytes=1000)
    assert zarvel.open(MAG, max_bytes=128000).width == 640


@pytest.mark.parametrize("value", ["0", "-1", "1e99", "garbage", "", "5x", "0x10", str(2 ** 64)])
def test_a_bad_limit_variable_is_an_error_naming_it(value):
    code = ("import io, zarvel, zarvel.pillow\n"
            "from PIL import Image\n"
            "for attempt in (zarvel.viewer_limit, lambda: Image.open(%r)):\n"
            "    try:\n"
            "        attempt()\n"
            "        print('accepted')\n"
            "    except ValueError as e:\n"
            "        print(type(e).__name__, e)\n" % str(MAG))
    env = dict(os.environ, ZARVEL_MAX_PICTURE_BYTES=value)
    said = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stdout
    expected = "Error ZARVEL_MAX_PICTURE_BYTES is '%s': it takes a whole number of bytes" % value
    assert said.splitlines() == [said.splitlines()[0]] * 2 and said.startswith(expected), said


@pytest.mark.parametrize("value", [b"x\0y", "x\0y"])
def test_a_text_holding_nul_is_refused(value):
    with pytest.raises(ValueError, match="Comment: a text cannot hold a NUL"):
        zarvel.encode(numpy.zeros((4, 4, 3), numpy.uint8), "p2", texts={"Comment": value})
    with pytest.raises(ValueError, match="NUL"):
        zarvel.encode(numpy.zeros((4, 4, 3), numpy.uint8), "p2", Comment=value)


def test_a_failed_read_tells_the_readers_reason_and_how_to_keep_what_is_there():
    with pytest.raises(zarvel.Error, match=r"^cannot be read as MAG: the flag data ends early: rows \d+-399 missing.* "
                                           r"\(salvage=True keeps what the file holds\)$"):
        zarvel.open(CUT_MAG)
    assert zarvel.open(CUT_MAG, salvage=True).notes


def test_pillow_tells_the_reason_and_honours_load_truncated_images(monkeypatch):
    with Image.open(io.BytesIO(CUT_MAG)) as im:
        with pytest.raises(OSError, match=r"missing \(ImageFile.LOAD_TRUNCATED_IMAGES = True keeps what the file"):
            im.load()
    monkeypatch.setattr(ImageFile, "LOAD_TRUNCATED_IMAGES", True)
    with Image.open(io.BytesIO(CUT_MAG)) as im:
        im.load()
        assert im.size == (640, 400)
        assert any("missing" in note for note in im.info["notes"])


def test_pillow_records_the_file_name_in_a_pic2(tmp_path):
    with Image.open(MAG) as im:
        im.save(tmp_path / "card.p2")
    assert ("Name", "card") in zarvel.peek(tmp_path / "card.p2").texts
