"""The zarvel module: opening, saving, options, texts, colour reduction and errors."""
import json
import os
import re
import subprocess
import sys
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy
import pytest

import zarvel
from conftest import SAMPLES, ZVCONV, zvconv_rgb


def test_sample_pixels_equal_zvconv(sample, tmp_path):
    path, fmt, indexed = sample
    pic = zarvel.open(path)
    assert pic.format == fmt
    assert (pic.width, pic.height) == (640, 400)
    assert numpy.array_equal(pic.to_rgb(), zvconv_rgb(path, tmp_path))


def test_pixels_are_top_down_indices_or_rgb(sample):
    path, _, indexed = sample
    pic = zarvel.open(path)
    assert pic.pixels.dtype == numpy.uint8
    if indexed:
        assert pic.bit_count <= 8 and pic.pixels.shape == (400, 640)
        assert 2 <= len(pic.palette) <= 256 and int(pic.pixels.max()) < len(pic.palette)
        assert numpy.array_equal(numpy.array(pic.palette, dtype=numpy.uint8)[pic.pixels], pic.to_rgb())
    else:
        assert pic.bit_count == 24 and pic.palette == []
        assert pic.pixels.shape == (400, 640, 3)
        assert numpy.array_equal(pic.pixels, pic.to_rgb())


def test_bytes_and_path_open_the_same(sample):
    path, _, _ = sample
    by_path = zarvel.open(path)
    by_bytes = zarvel.open(path.read_bytes())
    by_view = zarvel.open(memoryview(bytearray(path.read_bytes())))
    for other in (by_bytes, by_view):
        assert other.format == by_path.format and other.palette == by_path.palette
        assert numpy.array_equal(other.pixels, by_path.pixels)


def test_formats_lists_the_picture_formats():
    table = {f["name"]: f for f in zarvel.formats()}
    for name, writes in (("MAKI", False), ("MAG", True), ("PIC", False), ("PIC2", True)):
        assert table[name]["can_read"] and table[name]["can_write"] == writes
    assert table["PIC2"]["extension"] == "p2" and table["MAG"]["description"]


# source sample, target format, the palette survives
ROUND_TRIPS = [
    ("testcard-mag.mag", "mag", True),
    ("testcard.mki", "mag", True),
    ("testcard.mki", "p2", False),  # this PIC2 reads back as 24-bit
    ("testcard-pic2.p2", "p2", False),
    ("testcard-pic.pic", "p2", False),
]


@pytest.mark.parametrize("name,target,indexed", ROUND_TRIPS)
def test_save_and_reopen_keeps_pixels(tmp_path, name, target, indexed):
    pic = zarvel.open(SAMPLES / name)
    out = tmp_path / ("copy." + target)
    zarvel.save(pic, out)
    back = zarvel.open(out)
    assert numpy.array_equal(back.to_rgb(), pic.to_rgb())
    if indexed:
        assert back.palette[: len(pic.palette)] == pic.palette
    if target == "mag":  # PIC2 records the file's name, which bytes in memory lack
        assert zarvel.encode(pic, target) == out.read_bytes()


def test_save_arrays(tmp_path):
    rng = numpy.random.default_rng(7)
    rgb = rng.integers(0, 256, (13, 21, 3), dtype=numpy.uint8)
    zarvel.save(rgb, tmp_path / "a.p2")
    assert numpy.array_equal(zarvel.open(tmp_path / "a.p2").pixels, rgb)
    indices = rng.integers(0, 5, (9, 7), dtype=numpy.uint8)
    palette = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (9, 9, 9), (200, 100, 50)]
    zarvel.save(zarvel.Picture(indices, palette), tmp_path / "b.bin", format="MAG")
    back = zarvel.open(tmp_path / "b.bin")
    assert back.format == "MAG" and back.bit_count == 4 and back.palette[:5] == palette
    assert numpy.array_equal(back.pixels, indices)


def test_options_reach_the_file_and_leave_the_environment_alone(tmp_path, monkeypatch):
    monkeypatch.delenv("MMBASE", raising=False)
    pic = zarvel.open(SAMPLES / "testcard-mag.mag")
    plain = zarvel.encode(pic, "mag")
    marked = zarvel.encode(pic, "mag", Comment="zarvel-note-42")
    assert b"zarvel-note-42" in marked and b"zarvel-note-42" not in plain
    assert "MMBASE" not in os.environ
    assert zarvel.encode(pic, "mag") == plain


@pytest.mark.parametrize("options,reason", [
    ({"Bogus": "1"}, "no key 'Bogus'"),
    ({"SequenceNumber": "twelve"}, "not a 32-bit integer"),
])
def test_bad_options_are_refused(tmp_path, options, reason):
    pic = zarvel.open(SAMPLES / "testcard-pic2.p2")
    with pytest.raises(zarvel.Error, match=reason):
        zarvel.save(pic, tmp_path / "x.p2", **options)
    assert not (tmp_path / "x.p2").exists()


def damaged_cases():
    mag = (SAMPLES / "testcard-mag.mag").read_bytes()
    p2 = (SAMPLES / "testcard-pic2.p2").read_bytes()
    return [
        ("empty", b"", "not a picture"),
        ("text", b"hello, world\n" * 20, "not a picture"),
        ("mag header only", mag[:40], ""),
        ("pic2 cut in half", p2[: len(p2) // 2], ""),
        ("mag with its header zeroed", mag[:32] + bytes(64) + mag[96:], ""),
    ]


@pytest.mark.parametrize("name,data,reason", damaged_cases(), ids=[c[0] for c in damaged_cases()])
def test_damaged_bytes_raise_with_a_reason(name, data, reason):
    with pytest.raises(zarvel.Error, match=reason) as caught:
        zarvel.open(data)
    assert str(caught.value)


@pytest.mark.parametrize("name", ["testcard.mki", "testcard-pic2.p2"])
def test_salvage_keeps_the_rows_before_the_cut(name):
    data = (SAMPLES / name).read_bytes()
    cut = data[: len(data) * 9 // 10]
    with pytest.raises(zarvel.Error):
        zarvel.open(cut)
    whole, pic = zarvel.open(data), zarvel.open(cut, salvage=True)
    assert (pic.width, pic.height) == (whole.width, whole.height)
    assert pic.notes and "missing" in pic.notes[-1]
    first = int(pic.notes[-1].split("rows ")[1].split("-")[0])
    assert 0 < first < pic.height
    assert (pic.pixels[:first] == whole.pixels[:first]).all()
    assert zarvel.open(data, salvage=True).notes == []


@pytest.mark.parametrize("call,error,reason", [
    (lambda d: zarvel.open(d / "missing.mag"), zarvel.Error, "No such file"),
    (lambda d: zarvel.save(numpy.zeros((2, 70000, 3), numpy.uint8), d / "x.mag"), zarvel.Error,
     "MAG stores at most 4096 x 4096; the picture is 70000 x 2"),
    (lambda d: zarvel.save(numpy.zeros((4, 4, 3), numpy.uint8), d / "x.mki"), zarvel.Error, "writes MAKI"),
    (lambda d: zarvel.save(numpy.zeros((4, 4, 3), numpy.uint8), d / "x.unknown"), zarvel.Error, "extension"),
    (lambda d: zarvel.save(numpy.zeros((4, 4, 4), numpy.uint8), d / "x.p2"), TypeError, "shape"),
    (lambda d: zarvel.Picture(numpy.full((2, 2), 3, numpy.uint8), [(0, 0, 0)]), None, ""),
])
def test_misuse_fails_clearly(tmp_path, call, error, reason):
    if error is None:  # a picture whose indices pass its palette is refused on save
        with pytest.raises(zarvel.Error, match="beyond the palette"):
            zarvel.encode(call(tmp_path), "p2")
        return
    with pytest.raises(error, match=reason):
        call(tmp_path)


def zvconv_texts(path):
    """(key, text) pairs of a file as zvconv info --json reads them, notes as 'Note'."""
    done = subprocess.run([ZVCONV, "info", "--json", str(path)], check=True, capture_output=True, text=True)
    return [(t["key"], t["text"]) for t in json.loads(done.stdout)["texts"]]


def test_texts_of_every_sample_equal_zvconv(sample):
    path, _, _ = sample
    pic = zarvel.open(path)
    expected = zvconv_texts(path)
    assert pic.texts == [t for t in expected if t[0] != "Note"]
    assert pic.notes == [v for k, v in expected if k == "Note"] == []
    assert [(k, v.decode("cp932")) for k, v, _ in pic.raw_texts] == pic.texts


# format, texts given, what reads back (keys the format cannot store are dropped)
TEXT_CASES = [
    ("mag", {"Author": "山田", "Comment": "テスト画像 ＡＢ"}, [("Author", "山田"), ("Comment", "テスト画像 ＡＢ")]),
    ("mag", [("Title", "no title field"), ("Comment", "c")], [("Comment", "c")]),
    ("p2", {"Author": "作者", "Title": "題名", "Comment": "ｶﾀｶﾅ"},
     [("Author", "作者"), ("Title", "題名"), ("Comment", "ｶﾀｶﾅ")]),
    ("mag", {"Author": "日本".encode("cp932")}, [("Author", "日本")]),  # bytes go in as Shift-JIS
]


@pytest.mark.parametrize("fmt,given,expected", TEXT_CASES)
def test_given_texts_are_stored_and_read_back(fmt, given, expected):
    pic = zarvel.open(SAMPLES / "testcard-mag.mag")
    back = zarvel.open(zarvel.encode(pic, fmt, texts=given))
    got = dict(back.texts)
    for key, value in expected:
        assert got[key] == value
    assert "Title" in got if fmt == "p2" else "Title" not in got
    for key, raw, code_page in back.raw_texts:  # the writers store Shift-JIS
        if key in dict(expected):
            assert code_page == 932 and raw.decode("cp932") == got[key]


def test_texts_are_carried_set_on_the_picture_and_give_way_to_options():
    pic = zarvel.open(SAMPLES / "testcard-mag.mag")
    carried = dict(zarvel.open(zarvel.encode(pic, "mag")).texts)
    assert carried["Comment"] == "zarvel test card, 640x400, 16 colours" and carried["Author"] == "zarvel"
    pic.texts = {"Comment": "set on the picture"}
    assert pic.texts == [("Comment", "set on the picture")]
    assert dict(zarvel.open(zarvel.encode(pic, "mag")).texts)["Comment"] == "set on the picture"
    by_option = zarvel.open(zarvel.encode(pic, "mag", texts={"Comment": "text"}, Comment="option"))
    assert dict(by_option.texts)["Comment"] == "option"
    made = zarvel.Picture(numpy.zeros((4, 4), numpy.uint8), [(0, 0, 0), (9, 9, 9)], texts={"Author": "a"})
    assert dict(zarvel.open(zarvel.encode(made, "p2")).texts)["Author"] == "a"


def raw_text(data, key):
    return {k: raw for k, raw, _ in zarvel.open(data).raw_texts}.get(key)


# format, how the texts are given, key, the bytes the file holds
GIVEN_TEXT_BYTES = [
    ("mag", {"Author": "山田"}, "Author", "山田".encode("cp932")),
    ("mag", {"Comment": "テスト ＡＢ"}, "Comment", "テスト ＡＢ".encode("cp932")),
    ("mag", {"comment": "ｶﾅ"}, "Comment", "ｶﾅ".encode("cp932")),  # keys in any case, as the options
    ("p2", {"Title": "題名"}, "Title", "題名".encode("cp932")),
    ("p2", {"Comment": "〜～"}, "Comment", "〜～".encode("cp932")),  # the wave dashes CP932 maps
    ("p2", {"Author": b"\x93\xfa\x96\x7b"}, "Author", b"\x93\xfa\x96\x7b"),  # bytes as given
]


@pytest.mark.parametrize("fmt,given,key,stored", GIVEN_TEXT_BYTES)
def test_keyword_texts_are_stored_in_the_fields_code_page(fmt, given, key, stored):
    pic = zarvel.open(SAMPLES / "testcard-mag.mag")
    by_keyword = zarvel.encode(pic, fmt, **given)
    assert raw_text(by_keyword, key) == stored
    if fmt == "mag":  # the same bytes as texts= gives (PIC2 would differ only in its time stamp)
        same = {**dict(pic.texts), key: next(iter(given.values()))}
        assert by_keyword == zarvel.encode(pic, fmt, texts=same)


@pytest.mark.parametrize("call", [
    lambda pic: zarvel.encode(pic, "mag", Author="café"),
    lambda pic: zarvel.encode(pic, "p2", texts={"Comment": "x é"}),
    lambda pic: zarvel.encode(zarvel.Picture(pic.pixels, pic.palette, texts={"Author": "é"}), "mag"),
])
def test_a_character_shift_jis_lacks_is_an_error_naming_it(call):
    with pytest.raises(zarvel.Error, match=r"U\+00E9"):
        call(zarvel.open(SAMPLES / "testcard-mag.mag"))


@pytest.mark.parametrize("fmt", ["mag", "p2"])
def test_keyword_texts_stay_with_their_picture_across_threads(fmt):
    pic = zarvel.open(SAMPLES / "testcard.mki")
    small = zarvel.Picture(pic.pixels[:40, :64].copy(), pic.palette)

    def round_trip(n):
        author, comment = "作者%d" % n, "コメント %d" % n
        texts = dict(zarvel.open(zarvel.encode(small, fmt, Author=author, Comment=comment)).texts)
        return texts.get("Author") == author and texts.get("Comment") == comment

    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(round_trip, range(400)))
    assert results.count(False) == 0


def test_format_options_stay_with_their_picture_across_threads():
    # Options travel with their own write: other threads' writes and reads
    # must never meet them.
    pic = zarvel.open(SAMPLES / "testcard.mki")
    small = zarvel.Picture(pic.pixels[:40, :64].copy(), pic.palette)
    marks = [b"P2SS", b"P2SF", b"P2BM", b"P2BI"]
    jpeg = zarvel.encode(zarvel.open(SAMPLES / "testcard-pic.pic"), "jpg")

    def work(n):
        if n % 3 == 2:  # a read beside the writes: JPEG reads its settings at open
            return zarvel.open(jpeg).width == 640
        kind = n % 4
        data = zarvel.encode(small, "p2", CompressionFormat=kind) if n % 3 == 0 else zarvel.encode(small, "p2")
        want = marks[kind] if n % 3 == 0 else marks[0]
        return want in data and all(m not in data for m in marks if m != want)

    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(work, range(300)))
    assert results.count(False) == 0


def test_undamaged_pictures_are_not_damaged():
    for name in ("testcard-mag.mag", "testcard-pic.pic", "testcard.mki"):
        assert not zarvel.open(SAMPLES / name).damaged


def test_a_picture_without_texts_is_written_as_before():
    pic = zarvel.open(SAMPLES / "testcard-mag.mag")
    pic.texts = {}
    assert zarvel.encode(pic, "mag") == zarvel.encode(pic, "mag", texts=[])
    assert b"zarvel test card" not in zarvel.encode(pic, "mag")


def damaged_with_notes():
    mag = (SAMPLES / "testcard-mag.mag").read_bytes()
    pic = (SAMPLES / "testcard-pic.pic").read_bytes()
    return [("mag cut by a byte", mag[:-1]), ("pic cut to two thirds", pic[: len(pic) * 2 // 3])]


@pytest.mark.parametrize("name,data", damaged_with_notes(), ids=[c[0] for c in damaged_with_notes()])
def test_data_ending_early_opens_with_a_note_that_is_not_written(tmp_path, name, data):
    pic = zarvel.open(data)
    assert pic.notes and all(isinstance(n, str) and n for n in pic.notes)
    assert pic.damaged
    assert all(k != "Note" for k, _ in pic.texts)
    assert ("Note", pic.notes[0].encode(), 367) in pic.raw_texts
    assert zarvel.open(zarvel.encode(pic, "p2")).notes == []
    pic.texts = {"Comment": "x"}
    assert pic.notes  # setting texts keeps the notes


@pytest.mark.parametrize("texts,error", [
    ({"": "v"}, ValueError),
    ({"K" * 80: "v"}, ValueError),
    ({"Kéy": "v"}, ValueError),
    ({"Note": "v"}, ValueError),
    ({"Author": 3}, TypeError),
    ([("Author",)], ValueError),
])
def test_malformed_texts_are_refused(tmp_path, texts, error):
    with pytest.raises(error):
        zarvel.save(numpy.zeros((4, 4, 3), numpy.uint8), tmp_path / "x.p2", texts=texts)
    assert not (tmp_path / "x.p2").exists()


def gradient(height=64, width=96):
    rgb = numpy.zeros((height, width, 3), numpy.uint8)
    rgb[..., 0] = (numpy.arange(height) * 255 // (height - 1))[:, None]
    rgb[..., 1] = (numpy.arange(width) * 255 // (width - 1))[None, :]
    rgb[..., 2] = 100
    return rgb


# colours asked, dither, bit count of the MAG written
REDUCTIONS = [(256, True, 8), (256, False, 8), (16, True, 4), (2, False, 4)]


@pytest.mark.parametrize("colours,dither,bits", REDUCTIONS)
def test_rgb_to_mag_is_reduced_to_a_palette(tmp_path, colours, dither, bits):
    rgb = gradient()
    zarvel.save(rgb, tmp_path / "x.mag", colours=colours, dither=dither, texts={"Comment": "reduced"})
    back = zarvel.open(tmp_path / "x.mag")
    assert back.bit_count == bits and 2 <= len(numpy.unique(back.pixels)) <= colours
    assert dict(back.texts)["Comment"] == "reduced"
    error = numpy.abs(back.to_rgb().astype(int) - rgb.astype(int)).mean()
    assert error < (4 if colours == 256 else 40)
    assert zarvel.encode(rgb, "mag", colours=colours, dither=dither) == zarvel.encode(
        rgb, "mag", colours=colours, dither=dither)


def test_rgb_with_few_colours_reaches_mag_exactly():
    rng = numpy.random.default_rng(3)
    colours = rng.integers(0, 256, (40, 3), dtype=numpy.uint8)
    rgb = colours[rng.integers(0, 40, (17, 23))]
    back = zarvel.open(zarvel.encode(rgb, "mag"))
    assert back.bit_count == 8 and numpy.array_equal(back.to_rgb(), rgb)
    assert zarvel.encode(rgb, "p2") == zarvel.encode(rgb, "p2", colours=2)  # PIC2 takes 24 bits as they are


@pytest.mark.parametrize("colours", [0, 1, 257, -3])
def test_colour_counts_out_of_range_are_refused(colours):
    with pytest.raises(ValueError, match="colours"):
        zarvel.encode(gradient(), "mag", colours=colours)
    with pytest.raises(ValueError, match="colours"):
        zarvel.encode(gradient(), "mag", colors=colours)


def test_colors_is_colours_spelled_otherwise():
    assert zarvel.encode(gradient(), "mag", colors=16) == zarvel.encode(gradient(), "mag", colours=16)
    assert zarvel.open(zarvel.encode(gradient(), "mag", colors=16)).bit_count == 4
    with pytest.raises(TypeError, match="not both"):
        zarvel.encode(gradient(), "mag", colours=16, colors=16)


@pytest.mark.parametrize("dtype", ["float32", "float64", "int16", "int32", "int64", "uint16", "int8"])
def test_pixels_of_other_types_are_refused_naming_the_type(tmp_path, dtype):
    pixels = numpy.full((4, 4, 3), 1, dtype=dtype)
    with pytest.raises(TypeError, match=dtype):
        zarvel.save(pixels, tmp_path / "x.p2")
    with pytest.raises(TypeError, match=dtype):
        zarvel.Picture(pixels[..., 0], [(0, 0, 0), (9, 9, 9)])
    assert not (tmp_path / "x.p2").exists()


def test_bool_pixels_are_a_black_and_white_picture():
    mask = numpy.zeros((5, 9), bool)
    mask[1:4, 2:7] = True
    back = zarvel.open(zarvel.encode(mask, "mag"))
    assert back.palette[:2] == [(0, 0, 0), (255, 255, 255)]
    assert numpy.array_equal(back.pixels, mask.astype(numpy.uint8))
    coloured = zarvel.open(zarvel.encode(zarvel.Picture(mask, [(200, 0, 0), (0, 0, 200)]), "p2"))
    assert tuple(coloured.to_rgb()[2, 3]) == (0, 0, 200) and tuple(coloured.to_rgb()[0, 0]) == (200, 0, 0)


# A stored value outside the range the tools accept keeps its format's
# meaning, with one warning naming the key, the value stored and the value
# used; only one no file can be written with is an error naming the key.
STORED_CASES = [
    ("[PIC2]\nSequenceNumber=70000\n", "p2", "PIC2.SequenceNumber = 70000, outside 0 to 65535: 4464 used",
     {"SequenceNumber": 4464}),
    ("[PIC2]\nCompressionFormat=7\n", "p2", "PIC2.CompressionFormat = 7, outside 0 to 3: 0 used",
     {"CompressionFormat": 0}),
    ("[JPEG]\nCompressionQuality=1000\n", "jpg", "JPEG.CompressionQuality = 1000, outside 0 to 100: 100 used",
     {"CompressionQuality": 100}),
    ("[JPEG]\nCompressionColorSpace=256\n", "jpg", "JPEG.CompressionColorSpace = 256, outside 0 to 3: 0 used", {}),
    ("[JPEG]\nUseProgressiveCompression=-1\n", "jpg", "JPEG.UseProgressiveCompression = -1, outside 0 to 1: 1 used",
     {"UseProgressiveCompression": 1}),
    ("[JPEG]\nCompressionColorSpace=5\n", "jpg", "JPEG.CompressionColorSpace = 5, which no JPEG file", None),
]


def _without_time(data, fmt):
    return data[:102] + bytes(4) + data[106:] if fmt == "p2" else data


@pytest.mark.parametrize("ini,fmt,says,same_as", STORED_CASES, ids=[c[0].split("\n")[1] for c in STORED_CASES])
def test_stored_values_keep_their_formats_meaning(ini, fmt, says, same_as, tmp_path, monkeypatch):
    pic = zarvel.open(SAMPLES / "testcard-mag.mag")
    monkeypatch.setenv("MMBASE", str(tmp_path))
    (tmp_path / "zarvel.ini").write_text(ini)
    if same_as is None:
        with pytest.raises(zarvel.Error, match=re.escape(says)):
            zarvel.encode(pic, fmt)
        return
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        data = zarvel.encode(pic, fmt)
    assert len(caught) == 1 and says in str(caught[0].message)
    (tmp_path / "zarvel.ini").write_text("")
    assert _without_time(data, fmt) == _without_time(zarvel.encode(pic, fmt, **same_as), fmt)


# The reader's keys the same way: the picture the nearest value libjpeg
# takes gives, with one remark in notes naming the key, the value stored and
# the value used.
OWN_PALETTE = "[JPEG]\nUseQuantize=1\nQuantizeUseSysPalette=0\n"
STORED_READ_CASES = [
    ("[JPEG]\nUseQuantize=-3\n", "JPEG.UseQuantize = -3: 1 used", "[JPEG]\nUseQuantize=1\n"),
    (OWN_PALETTE + "QuantizeColorNumber=300\n", "JPEG.QuantizeColorNumber = 300: 256 used",
     OWN_PALETTE + "QuantizeColorNumber=256\n"),
    (OWN_PALETTE + "QuantizeColorNumber=5\n", "JPEG.QuantizeColorNumber = 5: 8 used",
     OWN_PALETTE + "QuantizeColorNumber=8\n"),
    (OWN_PALETTE + "QuantizeUseTwoPassMethod=0\nQuantizeDitherMethod=4\n", "JPEG.QuantizeDitherMethod = 4: 2 used",
     OWN_PALETTE + "QuantizeUseTwoPassMethod=0\n"),
]


@pytest.mark.parametrize("ini,says,same_as", STORED_READ_CASES, ids=[c[1].split(" =")[0] for c in STORED_READ_CASES])
def test_stored_read_values_keep_their_formats_meaning(ini, says, same_as, tmp_path, monkeypatch):
    jpeg = zarvel.encode(zarvel.open(SAMPLES / "testcard-mag.mag"), "jpg")
    monkeypatch.setenv("MMBASE", str(tmp_path))
    (tmp_path / "zarvel.ini").write_text(ini)
    pic = zarvel.open(jpeg)
    assert len(pic.notes) == 1 and "the settings hold " + says in pic.notes[0] and not pic.damaged
    (tmp_path / "zarvel.ini").write_text(same_as)
    want = zarvel.open(jpeg)
    assert want.notes == [] and pic.palette == want.palette and numpy.array_equal(pic.pixels, want.pixels)


# libjpeg and libpng print on the process's standard error by default; here
# their warnings come back as notes and nothing reaches file descriptor 2.
NOTES_ONLY = r"""
import json, os, sys, tempfile, numpy, zarvel
d = tempfile.mkdtemp()
rgb = (numpy.indices((96, 128)).sum(axis=0)[..., None] * [3, 5, 7] % 251).astype(numpy.uint8)
zarvel.save(rgb, os.path.join(d, "a.jpg"))
zarvel.save(rgb, os.path.join(d, "a.png"))
jpeg = open(os.path.join(d, "a.jpg"), "rb").read()
png = bytearray(open(os.path.join(d, "a.png"), "rb").read())
idat = png.index(b"IDAT")
png[idat + 4 + int.from_bytes(png[idat - 4:idat], "big")] ^= 0x40  # the IDAT checksum
notes = {"jpeg": zarvel.open(jpeg[: len(jpeg) * 2 // 3]).notes,
         "png": zarvel.open(bytes(png), salvage=True).notes}
try:
    zarvel.open(bytes(png))
    notes["refused"] = False
except zarvel.Error:
    notes["refused"] = True
print(json.dumps(notes))
"""


def test_library_warnings_are_notes_and_nothing_is_printed():
    done = subprocess.run([sys.executable, "-c", NOTES_ONLY], capture_output=True, text=True, check=True)
    assert done.stderr == ""
    notes = json.loads(done.stdout)
    assert notes["jpeg"][0] == "Premature end of JPEG file"
    assert len(notes["png"]) == 1 and "CRC error" in notes["png"][0]
    assert notes["refused"]


def test_a_pic2_title_with_a_line_break_is_cut_with_a_warning(tmp_path):
    picture = zarvel.open(SAMPLES / "testcard-pic2.p2")
    with pytest.warns(UserWarning, match="'Title' holds a line break"):
        zarvel.save(picture, tmp_path / "x.p2", texts={"Title": "first\nsecond", "Comment": "two\nlines"})
    assert dict(zarvel.open(tmp_path / "x.p2").texts)["Title"] == "first"
