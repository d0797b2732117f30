"""The zarvel module: opening, saving, options and errors."""
import os

import numpy
import pytest

import zarvel
from conftest import SAMPLES, zvconv_rgb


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
    for name, writes in (("MAKI", False), ("MAG", True), ("PICJ", False), ("PIC2", True)):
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
    ({"Bogus": "1"}, "no option 'Bogus'"),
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


@pytest.mark.parametrize("call,error,reason", [
    (lambda d: zarvel.open(d / "missing.mag"), zarvel.Error, "No such file"),
    (lambda d: zarvel.save(numpy.zeros((4, 4, 3), numpy.uint8), d / "x.mag"), zarvel.Error, "cannot store"),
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
