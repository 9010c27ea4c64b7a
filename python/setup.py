"""Builds the rasterfilter wheel through the project's own CMake.

`pip install --no-build-isolation ./python` runs this: CMake configures the source tree above this
folder in a build folder of its own under the system's temporary folder (removed afterwards, so
that nothing is left in the source tree), builds the extension with the core and host libraries
and the two filter modules in Release, and installs them into the wheel's package:

    rasterfilter/__init__.py
    rasterfilter/_core.<this Python's ABI tag>.so   RUNPATH $ORIGIN/_lib
    rasterfilter/_lib/librastercore.so.1            RUNPATH $ORIGIN
    rasterfilter/_lib/librasterhost.so.1
    rasterfilter/_lib/rasterfilter/librasterfilter.so, librasterimport.so   RUNPATH $ORIGIN/..

The core library finds the modules in rasterfilter/ beside itself, as in every install, and every
binary finds its libraries from its own place, so that the package works from any folder and any
virtual environment of the Python it was built for, whose tag the wheel carries. Nothing is
downloaded: a missing build requirement is named with the Debian package that brings it.
"""

import atexit
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build import build
from setuptools.command.build_ext import build_ext
from setuptools.command.egg_info import egg_info
from setuptools.errors import BaseError

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent
PACKAGE = "rasterfilter"
# The wheel's layout, relative to the folder that holds the package: the libraries in a private
# folder of the package, the package itself at the top.
LIBRARY_FOLDER = f"{PACKAGE}/_lib"
PYTHON_FOLDER = "."
# The install components of the core's runtime (libraries and modules) and of the Python package,
# as cmake/RasterPackage.cmake's table of packages names them.
COMPONENTS = ("runtime", "python")
# What the wheel needs built; the rest of the project (programs, tests) is left out.
CMAKE_OPTIONS = {
    "CMAKE_BUILD_TYPE": "Release",
    "RASTER_BUILD_TESTS": "OFF",
    "RASTER_BUILD_BENCH": "OFF",
    "RASTER_BUILD_TOOLS": "OFF",
    "RASTER_BUILD_MANUALS": "OFF",
    "RASTER_BUILD_PYTHON": "ON",
    "CMAKE_INSTALL_LIBDIR": LIBRARY_FOLDER,
    "RASTER_INSTALL_PYTHONDIR": PYTHON_FOLDER,
}


class BuildError(BaseError):
    """A build that cannot go on, told in one line (setuptools prints it as "error: ...")."""


def _version():
    """The project's one version, from project(... VERSION x.y.z) in its CMakeLists.txt."""
    lists = SOURCE / "CMakeLists.txt"
    try:
        text = lists.read_text(encoding="utf-8")
    except OSError as error:
        raise BuildError(f"cannot read {lists}, whose project() gives the version: this folder "
                         "must stay inside rasterfilter's source tree") from error
    found = re.search(r"\bproject\(\s*rasterfilter\b[^)]*?\bVERSION\s+([0-9]+(?:\.[0-9]+)*)",
                      text)
    if not found:
        raise BuildError(f"{lists} names no VERSION in project(rasterfilter ...)")
    return found.group(1)


_scratch = None


def _scratch_folder():
    """This build's own folder, outside the source tree, removed when the build ends."""
    global _scratch
    if _scratch is None:
        _scratch = tempfile.mkdtemp(prefix="rasterfilter-wheel-")
        atexit.register(shutil.rmtree, _scratch, ignore_errors=True)
    return _scratch


class _Build(build):
    """setuptools' build folder (build/ beside setup.py by default) moved out of the source tree."""

    def initialize_options(self):
        super().initialize_options()
        self.build_base = os.path.join(_scratch_folder(), "setuptools")


class _EggInfo(egg_info):
    """The egg-info folder too, where it is not asked for elsewhere (pip's metadata step does)."""

    def finalize_options(self):
        if self.egg_base is None:
            self.egg_base = _scratch_folder()
        super().finalize_options()


def _require_program(name, debian_package):
    path = shutil.which(name)
    if path is None:
        raise BuildError(f"{name} is needed to build rasterfilter and was not found: install it "
                         f"(on Debian: apt-get install {debian_package})")
    return path


def _pybind11_cmake_folder():
    try:
        import pybind11
    except ImportError:
        raise BuildError(f"pybind11 is needed to build rasterfilter and {sys.executable} does not "
                         "find it: install it for this Python (on Debian: apt-get install "
                         "python3-pybind11, and make the virtual environment with "
                         "--system-site-packages), then run pip with --no-build-isolation, which "
                         "lets the build see it") from None
    return pybind11.get_cmake_dir()


def _require_python_headers():
    include = sysconfig.get_paths()["include"]
    if not os.path.isfile(os.path.join(include, "Python.h")):
        raise BuildError(f"Python's development files are needed to build rasterfilter and "
                         f"{include}/Python.h is missing: install them for {sys.executable} (on "
                         "Debian: apt-get install python3-dev)")


def _run(command):
    print("rasterfilter: " + " ".join(command), flush=True)
    try:
        subprocess.run(command, check=True)
    except subprocess.CalledProcessError as error:
        raise BuildError(f"{Path(command[0]).name} failed (exit status {error.returncode}): "
                         "its output above tells why") from None


def _jobs():
    named = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL")
    if named:
        return named
    return str(len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else
               os.cpu_count() or 1)


def _flatten_links(folder):
    """A wheel holds no symbolic links: each library is kept once, under its SONAME, the name the
    loader looks for (librastercore.so.1 for librastercore.so.1.0.0)."""
    for path in sorted(Path(folder).rglob("*")):
        if not path.is_symlink():
            continue
        target = path.resolve()
        if target.parent != path.parent.resolve() or not target.is_file():
            raise BuildError(f"the install made a link {path} to {target}, which a wheel cannot "
                             "hold")
        path.unlink()
        os.replace(target, path)


class _CMakeBuild(build_ext):
    """The extension, and the libraries and modules it runs on, built and installed by CMake."""

    def run(self):
        if self.inplace:
            raise BuildError("rasterfilter is not installed in place (pip install -e): install it "
                             "with pip install --no-build-isolation ./python, or build the tree "
                             "with CMake and use its package folder")
        cmake = _require_program("cmake", "cmake")
        _require_program(os.environ.get("CXX", "c++"), "g++")
        _require_python_headers()
        configure = [cmake, "-S", str(SOURCE), "-B", os.path.join(_scratch_folder(), "cmake"),
                     f"-DPython_EXECUTABLE={sys.executable}",
                     f"-Dpybind11_DIR={_pybind11_cmake_folder()}"]
        configure += [f"-D{name}={value}" for name, value in CMAKE_OPTIONS.items()]
        if "CMAKE_GENERATOR" not in os.environ and shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        build_folder = configure[4]
        _run(configure)
        _run([cmake, "--build", build_folder, "--target", "rasterfilter_python", "--parallel",
              _jobs()])
        staging = os.path.join(_scratch_folder(), "staging")
        for component in COMPONENTS:
            _run([cmake, "--install", build_folder, "--prefix", staging, "--component",
                  component])
        built = os.path.join(staging, PYTHON_FOLDER, PACKAGE)
        _flatten_links(built)
        extension = os.path.join(built, os.path.basename(self.get_ext_filename("_core")))
        if not os.path.isfile(extension):
            raise BuildError(f"CMake built no {os.path.basename(extension)} for {sys.executable}: "
                             "its configure step above tells why")
        shutil.copytree(built, os.path.join(self.build_lib, PACKAGE), dirs_exist_ok=True)


# setuptools makes the metadata and the wheel through the wheel package's bdist_wheel, which it
# would otherwise call an unknown command.
if {"bdist_wheel", "dist_info"} & set(sys.argv[1:]):
    try:
        import wheel  # noqa: F401
    except ImportError:
        sys.exit(f"error: the wheel package is needed to build rasterfilter and {sys.executable} "
                 "does not find it: install it for this Python (on Debian: apt-get install "
                 "python3-wheel, and make the virtual environment with --system-site-packages), "
                 "then run pip with --no-build-isolation, which lets the build see it")

setup(
    version=_version(),
    # One extension stands for everything CMake builds, so that the wheel is tagged for the
    # Python it was built for.
    ext_modules=[Extension(f"{PACKAGE}._core", sources=[])],
    cmdclass={"build": _Build, "build_ext": _CMakeBuild, "egg_info": _EggInfo},
)
