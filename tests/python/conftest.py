"""What the package's tests share: the sample photos and helpers over them.

CTest sets VELMORA_EXIF_LIBRARY (the library installed into the scratch
prefix), VELMORA_TEST_DATA, VELMORA_PREFIX, VELMORA_LIBDIR and PYTHONPATH.
"""
import os
import subprocess
from pathlib import Path

import pytest

DATA = Path(os.environ["VELMORA_TEST_DATA"])
CANON = DATA / "canon_eos_600d_gps_mm.jpg"
HOPPER = DATA / "no_exif_hopper.jpg"
PNG = DATA / "photoshop_text_xmp_itxt.png"
JPEGS = sorted(DATA.glob("*.jpg"))
PNGS = sorted(DATA.glob("*.png"))


def without_preload():
    """The environment for programs of others, which the sanitizer runtime must not enter."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


def pixels(path):
    """The decoded image, as djpeg writes it."""
    return subprocess.run(["djpeg", "-pnm", str(path)], capture_output=True, check=True,
                          env=without_preload()).stdout


@pytest.fixture
def scratch(tmp_path):
    return tmp_path
