"""pip installs the package from a copy of the source folder, and the copy
it installs finds the library through the loader's search."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from conftest import PYTHON_DIR

CHECK = """
import os, quvanem
assert quvanem.__file__.startswith(os.environ["TARGET"]), quvanem.__file__
print(os.path.basename(quvanem.library_path()))
with quvanem.open(type="DEMO") as dev:  # the in-process device
    dev.write("DAC0", 1.25)
    print(round(dev.read("AIN0"), 2))
"""


def test_pip_installs_a_package_that_finds_the_library(tmp_path):
    # A copy, so that the build's own files stay out of the source tree.
    source = tmp_path / "src"
    source.mkdir()
    shutil.copy(PYTHON_DIR / "pyproject.toml", source)
    shutil.copytree(PYTHON_DIR / "quvanem", source / "quvanem",
                    ignore=shutil.ignore_patterns("__pycache__"))
    target = tmp_path / "site"
    # No index and no build isolation: nothing is fetched from the network.
    subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", "--no-index",
                    "--no-build-isolation", "--no-deps", "--target", str(target), str(source)],
                   check=True, cwd=tmp_path, timeout=120)

    library = Path(os.environ.get("QUVANEM_LIBRARY") or
                   PYTHON_DIR.parent / "build" / "lib" / "libQuvaneM.so")
    env = {k: v for k, v in os.environ.items() if k != "QUVANEM_LIBRARY"}
    env.update(PYTHONPATH=str(target), TARGET=str(target), LD_LIBRARY_PATH=str(library.parent))
    out = subprocess.run([sys.executable, "-B", "-c", CHECK], env=env, cwd=tmp_path,
                         check=True, capture_output=True, text=True, timeout=60).stdout.split()
    assert out[0].startswith("libQuvaneM.so")
    assert out[1] == "1.25"
