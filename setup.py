"""The zarvel wheel: the module and the Pillow plug-in, with the libraries
and format modules they load inside the package (zarvel/lib/), found
relative to the module, so no system install and no PYTHONPATH is needed.
Everything is built by the project's CMake build for the Python running
this."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

TOP = Path(__file__).resolve().parent
BUILD = Path(os.environ.get("ZV_WHEEL_BUILD", TOP / "build-wheel"))
BUILD.mkdir(parents=True, exist_ok=True)


def version():
    text = (TOP / "CMakeLists.txt").read_text()
    return re.search(r"project\(zarvel VERSION ([0-9.]+)", text).group(1)


class BinaryDistribution(Distribution):
    """Wheels of this package hold compiled code: tag them for the platform."""

    def has_ext_modules(self):
        return True


def cmake_stage(stage):
    """Configure, build and install into stage/zv: the package under site/."""
    jobs = os.environ.get("ZV_JOBS", str(min(os.cpu_count() or 2, 8)))
    subprocess.check_call([
        "cmake", "-S", str(TOP), "-B", str(BUILD / "cmake"), "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
        f"-DPython3_EXECUTABLE={sys.executable}", "-DZV_TESTS=OFF", "-DZV_BENCH=OFF",
        "-DZV_GDKPIXBUF=OFF", "-DZV_QT=OFF", "-DCMAKE_INSTALL_PREFIX=/zv",
        "-DCMAKE_INSTALL_LIBDIR=site/zarvel/lib", "-DZV_PYTHON_INSTALL_DIR=site"])
    subprocess.check_call(["cmake", "--build", str(BUILD / "cmake"), "-j", jobs])
    shutil.rmtree(stage, ignore_errors=True)
    subprocess.check_call(["cmake", "--install", str(BUILD / "cmake"), "--strip"],
                          env={**os.environ, "DESTDIR": str(stage)}, stdout=subprocess.DEVNULL)


def copy_binaries(package, dest):
    """The module, each shared library under the name its users ask for
    (the soname: a wheel holds no symbolic links) and the format modules."""
    for module in package.glob("_zarvel*.so"):
        shutil.copy2(module, dest / module.name)
    shutil.rmtree(dest / "lib", ignore_errors=True)  # nothing of an earlier build
    (dest / "lib" / "zarvel").mkdir(parents=True)
    for lib in (package / "lib").iterdir():
        if re.fullmatch(r"lib.+\.so\.[0-9]+", lib.name):
            shutil.copyfile(lib.resolve(), dest / "lib" / lib.name)
    for module in (package / "lib" / "zarvel").glob("*.so"):
        shutil.copy2(module, dest / "lib" / "zarvel" / module.name)


class BuildWithCMake(build_py):
    def run(self):
        super().run()
        stage = BUILD / "stage"
        cmake_stage(stage)
        copy_binaries(stage / "zv" / "site" / "zarvel", Path(self.build_lib) / "zarvel")


setup(
    version=version(),
    distclass=BinaryDistribution,
    cmdclass={"build_py": BuildWithCMake},
    # Not build/: that is the project's own CMake build folder.
    options={"build": {"build_base": str(BUILD / "setuptools")},
             "egg_info": {"egg_base": str(BUILD)}},
)
