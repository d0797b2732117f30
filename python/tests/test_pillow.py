"""The Pillow plug-in: Image.open by content, Image.save to MAG and PIC2."""
import io
import shutil

import numpy
import pytest
from PIL import Image, UnidentifiedImageError

import zarvel
import zarvel.pillow  # noqa: F401  (registers the plug-in)
from conftest import SAMPLES, zvconv_rgb

PILLOW_NAMES = {"MAKI": "MAKI", "MAG": "MAG", "PICJ": "ZVPIC", "PIC2": "PIC2"}


def test_open_by_content_matches_zvconv(sample, tmp_path):
    path, fmt, indexed = sample
    nameless = tmp_path / "picture"
    shutil.copyfile(path, nameless)
    with Image.open(nameless) as im:
        assert im.format == PILLOW_NAMES[fmt]
        assert im.mode == ("P" if indexed else "RGB") and im.size == (640, 400)
        assert numpy.array_equal(numpy.asarray(im.convert("RGB")), zvconv_rgb(path, tmp_path))


def test_palette_is_kept(sample):
    path, _, indexed = sample
    if not indexed:
        pytest.skip("direct colour")
    pic = zarvel.open(path)
    with Image.open(path) as im:
        flat = im.getpalette()[: 3 * len(pic.palette)]
        assert [tuple(flat[i:i + 3]) for i in range(0, len(flat), 3)] == pic.palette
        assert numpy.array_equal(numpy.asarray(im), pic.pixels)


@pytest.mark.parametrize("name,fmt,suffix", [
    ("testcard-mag.mag", "MAG", ".mag"),
    ("testcard.mki", "PIC2", ".p2"),
    ("testcard-pic.pic", "PIC2", ".p2"),
])
def test_save_and_reopen(tmp_path, name, fmt, suffix):
    with Image.open(SAMPLES / name) as im:
        im.load()
        by_suffix = tmp_path / ("out" + suffix)
        im.save(by_suffix)
        buffer = io.BytesIO()
        im.save(buffer, format=fmt)
        with Image.open(by_suffix) as back:
            assert back.format == fmt
            assert numpy.array_equal(numpy.asarray(back.convert("RGB")), numpy.asarray(im.convert("RGB")))
        with Image.open(buffer) as from_memory:
            assert numpy.array_equal(numpy.asarray(from_memory), numpy.asarray(Image.open(by_suffix)))


def test_grey_and_rgb_images_save(tmp_path):
    grey = Image.linear_gradient("L").resize((32, 8))
    grey.save(tmp_path / "grey.mag")
    with Image.open(tmp_path / "grey.mag") as back:
        assert numpy.array_equal(numpy.asarray(back.convert("L")), numpy.asarray(grey))
    rgb = Image.merge("RGB", [grey, grey.transpose(Image.Transpose.FLIP_LEFT_RIGHT), grey])
    rgb.save(tmp_path / "rgb.p2", Comment="from Pillow")
    assert b"from Pillow" in (tmp_path / "rgb.p2").read_bytes()
    with Image.open(tmp_path / "rgb.p2") as back:
        assert numpy.array_equal(numpy.asarray(back), numpy.asarray(rgb))


def test_rgb_to_mag_is_refused_without_colour_reduction(tmp_path):
    with pytest.raises(zarvel.Error, match="cannot store"):
        Image.new("RGB", (8, 8), (1, 2, 3)).save(tmp_path / "x.mag")


@pytest.mark.parametrize("data", [
    b"PICT" + bytes(200),  # leads like our PIC, belongs to no installed format
    b"MAKI02  " + bytes(8),  # a MAG magic and nothing after it
    b"P2DT" + b"\xff" * 60,
])
def test_files_that_only_look_like_ours_are_not_claimed(data):
    with pytest.raises(UnidentifiedImageError):
        Image.open(io.BytesIO(data))


def test_other_formats_still_open(tmp_path):
    Image.new("RGB", (4, 3), (10, 20, 30)).save(tmp_path / "a.png")
    with Image.open(tmp_path / "a.png") as im:
        assert im.format == "PNG" and im.getpixel((0, 0)) == (10, 20, 30)
