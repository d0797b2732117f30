"""The Pillow plug-in: Image.open by content, Image.save to MAG and PIC2."""
import io
import shutil

import numpy
import pytest
from PIL import Image, UnidentifiedImageError

import zarvel
import zarvel.pillow  # noqa: F401  (registers the plug-in)
from conftest import REFUSAL_KILOBYTES, SAMPLES, bomb_cases, header_peek_answered, peak_growth, zvconv_rgb

PILLOW_NAMES = {"MAKI": "MAKI", "MAG": "MAG", "PIC": "PIC", "PIC2": "PIC2"}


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
        im.load()  # notes come from decoding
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


def needs_peek(fourcc=b"PIC2"):
    if not header_peek_answered(fourcc=fourcc):
        pytest.skip("the installed format modules answer no header peek: opens fall back to decoding")


def test_open_reads_the_header_only_and_load_decodes():
    needs_peek()
    _, bomb, side = bomb_cases()[0]
    code = ("Image.MAX_IMAGE_PIXELS = None\n"
            "im = Image.open(io.BytesIO(data))\n"
            "print(im.size, im.mode, im.info['bit_count'], im.text['Author'], im.info['Title'])\n")
    growth, said = peak_growth(code, bomb, {"ZARVEL_MAX_PICTURE_BYTES": "2000000000"})
    assert said == "(%d, %d) RGB 24 zarvel zarvel test card" % (side, side)
    assert growth < REFUSAL_KILOBYTES
    with Image.open(SAMPLES / "testcard-mag.mag") as im:
        assert im.mode == "P" and im.size == (640, 400) and im.text["Author"] == "zarvel"
        assert numpy.array_equal(numpy.asarray(im), zarvel.open(SAMPLES / "testcard-mag.mag").pixels)


# Opens and loads the bytes in a fresh interpreter, printing the bomb error.
_LOAD_BOMB = ("Image.MAX_IMAGE_PIXELS = None\n"
              "try:\n"
              "    Image.open(io.BytesIO(data)).load()\n"
              "except Image.DecompressionBombError as e:\n"
              "    print(e)\n")


@pytest.mark.parametrize("name,data,side", bomb_cases(), ids=[c[0] for c in bomb_cases()])
def test_bombs_are_refused_at_open_naming_size_and_limit(name, data, side):
    needs_peek(b"PIC2" if name.startswith("pic2") else b"PICJ")
    growth, said = peak_growth(_LOAD_BOMB, data)
    assert "%d x %d needs %s" % (side, side, {18000: "927 MiB", 12000: "412 MiB"}[side]) in said
    assert "limit of 256 MiB (ZARVEL_MAX_PICTURE_BYTES)" in said
    assert growth < REFUSAL_KILOBYTES


def test_the_limit_bounds_the_bitmap_and_pillows_image_together():
    """An 8-bit PIC declaring 16000 x 16000: its bitmap (244 MiB) is under the
    limit, the bitmap with the decoded picture and Pillow's image is not."""
    needs_peek(b"PICJ")
    data = (SAMPLES.parent / "tests" / "data" / "pic-16000x16000-8bit.pic").read_bytes()
    growth, said = peak_growth(_LOAD_BOMB, data)
    assert "16000 x 16000 needs 732.4 MiB (a bitmap of 244.1 MiB and 488.3 MiB for the host's picture)" in said
    assert "limit of 256 MiB (ZARVEL_MAX_PICTURE_BYTES)" in said
    assert growth < REFUSAL_KILOBYTES


class _CountingReads(io.BytesIO):
    def __init__(self, data):
        super().__init__(data)
        self.given = 0

    def read(self, size=-1):
        out = super().read(size)
        self.given += len(out)
        return out


def test_open_reads_only_the_bytes_the_header_needs():
    """A 1024 x 1024 MAG of noise (1 MB of pixels): Image.open reads its first
    64 KiB, load() the rest, and the pixels are the file's."""
    rng = numpy.random.default_rng(3)
    indices = rng.integers(0, 256, (1024, 1024), dtype=numpy.uint8)
    palette = [(i, 255 - i, i // 2) for i in range(256)]
    data = zarvel.encode(zarvel.Picture(indices, palette=palette), "MAG")
    assert len(data) > 1 << 20
    source = _CountingReads(data)
    with Image.open(source) as im:
        assert im.size == (1024, 1024) and im.mode == "P"
        assert source.given <= (64 << 10) + 4096  # and Pillow's own look at the first bytes
        im.load()
        assert source.given >= len(data)
        assert numpy.array_equal(numpy.asarray(im), indices)


def test_max_image_pixels_is_checked_at_open(monkeypatch):
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 1000)
    with pytest.raises(Image.DecompressionBombError):
        Image.open(SAMPLES / "testcard-pic2.p2")
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 200000)  # 640 x 400 is above it, not twice above
    with pytest.warns(Image.DecompressionBombWarning):
        Image.open(SAMPLES / "testcard-pic2.p2").close()


def damaged_past_the_header():
    p2 = (SAMPLES / "testcard-pic2.p2").read_bytes()
    mag = (SAMPLES / "testcard-mag.mag").read_bytes()
    return [("pic2 block data overwritten", p2[:0x100] + b"\xff" * 64 + p2[0x140:]), ("mag flags cut", mag[:200])]


@pytest.mark.parametrize("name,data", damaged_past_the_header(), ids=[c[0] for c in damaged_past_the_header()])
def test_damage_past_the_header_reaches_load_with_the_reason(name, data):
    needs_peek(b"PIC2" if name.startswith("pic2") else b"MAG ")
    with pytest.raises(zarvel.Error) as direct:
        zarvel.open(data)
    with Image.open(io.BytesIO(data)) as im:
        assert im.size == (640, 400)
        with pytest.raises(OSError) as caught:
            im.load()
    # The same reason; the way to keep what the file holds in Pillow's words.
    pillow_hint = "(ImageFile.LOAD_TRUNCATED_IMAGES = True keeps"
    assert str(caught.value) == str(direct.value).replace("(salvage=True keeps", pillow_hint) and str(caught.value)


def test_extensions_are_registered_where_pillow_has_no_other_owner():
    extensions = Image.registered_extensions()
    assert extensions[".mki"] == "MAKI" and extensions[".mag"] == "MAG" and extensions[".p2"] == "PIC2"
    assert extensions[".pic"] == "PIC"


def test_a_pic2_cut_by_one_byte_keeps_its_header(tmp_path):
    needs_peek()
    cut = tmp_path / "cut.p2"
    cut.write_bytes((SAMPLES / "testcard-pic2.p2").read_bytes()[:-1])
    info = zarvel.peek(cut)
    assert (info.width, info.height) == (640, 400)
    with Image.open(cut) as im:
        assert im.size == (640, 400) and im.text["Author"] == "zarvel"

