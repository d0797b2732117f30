"""Pictures inside archives and disk images through the Python module:
compound names open them as the files outside; walk() finds them in folders
and nested containers, lazily, with the compound names that open them."""
import inspect
import shutil
import subprocess
import zipfile

import numpy
import pytest

import zarvel
from conftest import SAMPLES

pytestmark = pytest.mark.skipif(not shutil.which("mformat") or not shutil.which("mcopy"), reason="mtools missing")


def floppy(path, files):
    """A PC-98 2HD floppy (1024-byte sectors) holding {source: name inside}."""
    subprocess.run(["mformat", "-C", "-i", str(path), "-t", "77", "-h", "2", "-s", "8", "-S", "3", "-r", "6",
                    "-c", "1", "-m", "0xfe", "::"], check=True, stdout=subprocess.DEVNULL)
    for source, inside in files.items():
        if "/" in inside:
            subprocess.run(["mmd", "-i", str(path), "::/" + inside.rsplit("/", 1)[0]], check=True)
        subprocess.run(["mcopy", "-i", str(path), str(source), "::/" + inside], check=True)


@pytest.fixture
def folder(tmp_path):
    """in/disk.hdm (PICS/GIRL.MAG, ARC.ZIP holding A.MKI and a ZIP holding B.P2),
    in/loose.mki, in/notes.txt."""
    (tmp_path / "in").mkdir()
    inner = tmp_path / "inner.zip"
    with zipfile.ZipFile(inner, "w") as z:
        z.write(SAMPLES / "testcard-pic2.p2", "B.P2")
    arc = tmp_path / "arc.zip"
    with zipfile.ZipFile(arc, "w") as z:
        z.write(SAMPLES / "testcard.mki", "A.MKI")
        z.write(inner, "INNER.ZIP")
        z.writestr("README.TXT", "no picture")
    floppy(tmp_path / "in" / "disk.hdm", {SAMPLES / "testcard-mag.mag": "PICS/GIRL.MAG", arc: "ARC.ZIP"})
    shutil.copy(SAMPLES / "testcard.mki", tmp_path / "in" / "loose.mki")
    (tmp_path / "in" / "notes.txt").write_text("no picture")
    return tmp_path / "in"


def test_compound_names_open_the_pictures_inside_as_the_files_outside(folder):
    disk = str(folder / "disk.hdm")
    for inside, outside in [("+PICS/GIRL.MAG", "testcard-mag.mag"), ("+ARC.ZIP+A.MKI", "testcard.mki"),
                            ("+ARC.ZIP+INNER.ZIP+B.P2", "testcard-pic2.p2")]:
        a, b = zarvel.open(disk + inside), zarvel.open(SAMPLES / outside)
        assert (a.width, a.height, a.format) == (b.width, b.height, b.format)
        assert numpy.array_equal(a.pixels, b.pixels)
    assert zarvel.peek(disk + "+PICS/GIRL.MAG").format == "MAG"
    listing, notes = zarvel.members(disk)
    assert [(name, folder_) for name, _path, _size, folder_ in listing] == [
        ("PICS", True), ("PICS/GIRL.MAG", False), ("ARC.ZIP", False)]
    assert notes == []
    with pytest.raises(zarvel.Error):
        zarvel.open(disk + "+PICS/NONE.MAG")


def test_walk_yields_each_picture_lazily_with_its_compound_name(folder):
    names = zarvel.walk(folder)
    assert inspect.isgenerator(names)
    disk = str(folder / "disk.hdm")
    assert next(names) == disk + "+PICS/GIRL.MAG"
    assert list(names) == [disk + "+ARC.ZIP+A.MKI", disk + "+ARC.ZIP+INNER.ZIP+B.P2", str(folder / "loose.mki")]
    assert list(zarvel.walk(folder / "notes.txt")) == []
    assert list(zarvel.walk(disk + "+ARC.ZIP+INNER.ZIP")) == [disk + "+ARC.ZIP+INNER.ZIP+B.P2"]


def test_walk_warns_of_names_that_would_leave_the_container(tmp_path):
    arc = tmp_path / "evil.zip"
    with zipfile.ZipFile(arc, "w") as z:
        z.write(SAMPLES / "testcard.mki", "../../up.mki")
    with pytest.warns(UserWarning, match='is read as "up.mki"'):
        assert list(zarvel.walk(arc)) == [str(arc) + "+up.mki"]
