"""The toy format, known only by its own folder, through the Python module
and the Pillow plug-in: its name, extension and MIME type as the module
describes them, a picture read and written."""
import os
import pathlib

import numpy
import pytest
from PIL import Image

import zarvel
import zarvel.pillow  # noqa: F401 (registers the plug-ins)

# 3 x 2 pixels: the grey levels 0, 50, 100 over 150, 200, 250.
TOY = b"ZVTOY1\x03\x02" + bytes([0, 50, 100, 150, 200, 250])


@pytest.fixture
def toy(tmp_path):
    path = tmp_path / "grey.toy"
    path.write_bytes(TOY)
    return path


def test_the_module_describes_itself():
    described = {f["name"]: f for f in zarvel.formats()}["TOY"]
    assert described["extensions"] == ["toy"] and described["mime_type"] == "image/x-zarvel-toy"
    assert described["fourcc"] == "ZTOY" and described["max_size"] == (255, 255)
    assert zarvel.identify(TOY) == "TOY"


def test_python_reads_and_writes(toy, tmp_path):
    picture = zarvel.open(toy)
    assert picture.format == "TOY" and (picture.width, picture.height) == (3, 2)
    assert [picture.palette[i][0] for i in picture.pixels.flatten()] == [0, 50, 100, 150, 200, 250]
    zarvel.save(picture, tmp_path / "copy.toy")
    assert (tmp_path / "copy.toy").read_bytes() == TOY
    with pytest.raises(zarvel.Error, match="TOY stores at most 255 x 255; the picture is 300 x 1"):
        zarvel.encode(numpy.zeros((1, 300), numpy.uint8), "toy")


def test_pillow_reads_and_writes(toy, tmp_path):
    assert Image.registered_extensions()[".toy"] == "TOY"
    with Image.open(toy) as im:
        assert im.format == "TOY" and im.size == (3, 2)
        assert im.convert("L").getpixel((2, 1)) == 250
        im.save(tmp_path / "copy.toy")
    assert (tmp_path / "copy.toy").read_bytes() == TOY
