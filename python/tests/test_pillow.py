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


def test_rgb_to_mag_is_reduced(tmp_path):
    Image.new("RGB", (8, 8), (1, 2, 3)).save(tmp_path / "x.mag")
    with Image.open(tmp_path / "x.mag") as back:
        assert back.mode == "P" and back.convert("RGB").getpixel((7, 7)) == (1, 2, 3)
    photo = Image.radial_gradient("L").resize((64, 64)).convert("RGB")
    photo.save(tmp_path / "y.mag", colours=16, dither=False)
    with Image.open(tmp_path / "y.mag") as back:
        assert back.info["bit_count"] == 4 and len(back.getcolors()) <= 16


@pytest.mark.parametrize("name,expected", [
    ("testcard-mag.mag", {"Author": "zarvel", "Comment": "zarvel test card, 640x400, 16 colours"}),
    ("testcard-pic2.p2", {"Author": "zarvel", "Title": "zarvel test card", "Aspect": "1:1"}),
    ("testcard-pic.pic", {"Comment": "zarvel test card"}),
    ("testcard.mki", {}),
])
def test_texts_are_in_text_and_info(name, expected):
    with Image.open(SAMPLES / name) as im:
        assert set(expected.items()) <= set(im.text.items())
        assert all(im.info[k] == v for k, v in im.text.items())
        assert "notes" not in im.info
        if not expected:
            assert im.text == {}


def test_saving_keeps_texts_unless_replaced_and_notes_show_damage(tmp_path):
    with Image.open(SAMPLES / "testcard-pic2.p2") as im:
        im.save(tmp_path / "kept.p2")
        im.save(tmp_path / "given.p2", texts={"Title": "新しい題"})
        im.save(tmp_path / "option.p2", Title="by option")
    with Image.open(tmp_path / "kept.p2") as kept, Image.open(tmp_path / "given.p2") as given, \
            Image.open(tmp_path / "option.p2") as option:
        assert kept.text["Title"] == "zarvel test card" and kept.text["Author"] == "zarvel"
        assert given.text["Title"] == "新しい題" and given.text["Author"] != "zarvel"
        assert option.text["Title"] == "by option"
    mag = (SAMPLES / "testcard-mag.mag").read_bytes()
    with Image.open(io.BytesIO(mag[:-1])) as im:
        assert im.info["notes"] and "ends early" in im.info["notes"][0]


def test_keyword_texts_are_stored_in_shift_jis(tmp_path):
    Image.new("RGB", (8, 4), (1, 2, 3)).save(tmp_path / "x.p2", Comment="テスト", Title="題名")
    raw = {k: v for k, v, _ in zarvel.open(tmp_path / "x.p2").raw_texts}
    assert raw["Comment"] == "テスト".encode("cp932") and raw["Title"] == "題名".encode("cp932")
    with Image.open(tmp_path / "x.p2") as back:
        assert back.text["Comment"] == "テスト" and back.text["Title"] == "題名"
    Image.radial_gradient("L").convert("RGB").save(tmp_path / "y.mag", colors=16)
    with Image.open(tmp_path / "y.mag") as back:
        assert back.info["bit_count"] == 4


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
