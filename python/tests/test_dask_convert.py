"""examples/dask_convert.py on the samples with a local cluster of two
worker processes: every output equals zvconv's decoding."""
import os
import pathlib
import shutil
import subprocess
import sys

import numpy
import pytest
from PIL import Image

from conftest import SAMPLE_CASES, SAMPLES, zvconv_rgb

SCRIPT = pathlib.Path(__file__).parents[2] / "examples" / "dask_convert.py"
pytest.importorskip("distributed")


def test_converts_a_tree_with_two_workers(tmp_path):
    source = tmp_path / "in"
    (source / "nested").mkdir(parents=True)
    for i, (name, _, _) in enumerate(SAMPLE_CASES):
        shutil.copyfile(SAMPLES / name, (source / "nested" if i % 2 else source) / name)
    (source / "notes.txt").write_text("not a picture\n")
    done = subprocess.run([sys.executable, str(SCRIPT), str(source), str(tmp_path / "out"), "--workers", "2"],
                          capture_output=True, text=True, env=os.environ)
    assert done.returncode == 0, done.stderr
    assert "4 converted, 1 skipped" in done.stdout
    assert "notes.txt: skipped" in done.stderr
    for i, (name, _, _) in enumerate(SAMPLE_CASES):
        folder = "nested/" if i % 2 else ""
        with Image.open(tmp_path / "out" / (folder + pathlib.Path(name).stem + ".png")) as im:
            assert numpy.array_equal(numpy.asarray(im.convert("RGB")), zvconv_rgb(SAMPLES / name, tmp_path))


def test_special_files_are_skipped_and_damaged_pictures_fail(tmp_path):
    source = tmp_path / "in"
    source.mkdir()
    shutil.copyfile(SAMPLES / "testcard.mki", source / "good.mki")
    (source / "cut.p2").write_bytes((SAMPLES / "testcard-pic2.p2").read_bytes()[:200])
    (source / "notes.txt").write_text("not a picture\n")
    os.mkfifo(source / "pipe")
    done = subprocess.run([sys.executable, str(SCRIPT), str(source), str(tmp_path / "out"), "--workers", "2"],
                          capture_output=True, text=True, env=os.environ, timeout=300)
    assert done.returncode == 1, done.stderr
    assert "1 converted, 2 skipped, 1 failed" in done.stdout
    assert "pipe: skipped: not a regular file" in done.stderr
    assert "notes.txt: skipped: not a picture" in done.stderr
    assert "cut.p2: failed: cannot be read as PIC2" in done.stderr
    assert (tmp_path / "out" / "good.png").is_file()
    assert not (tmp_path / "out" / "cut.png").exists()
