"""A qvd-device of its own for each test: a private registry directory and
state, any free port, stopped by pid at the end."""

import ctypes
import os
import re
import signal
import subprocess
import sys
from pathlib import Path

import pytest

PYTHON_DIR = Path(__file__).resolve().parents[1]
SOURCE_DIR = PYTHON_DIR.parent
sys.path.insert(0, str(PYTHON_DIR))

SERIAL = 470008001
READY = re.compile(r" ready: usb \S+, ethernet 127\.\d+\.\d+\.\d+:\d+")


def qvd_device_exe() -> str:
    return os.environ.get("QVD_DEVICE_EXE", str(SOURCE_DIR / "build" / "bin" / "qvd-device"))


def _die_with_parent():
    # A test process that dies must not leave its device behind.
    ctypes.CDLL("libc.so.6").prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class QvdDevice:
    def __init__(self, directory: Path, serial: int):
        self.dir = directory
        self.serial = serial
        self.env = dict(os.environ, QVD_DEVICE_DIR=str(directory), XDG_RUNTIME_DIR=str(directory))
        (directory / "state").mkdir()
        self.proc = subprocess.Popen(
            [qvd_device_exe(), "--serial", str(serial), "--port", "0",
             "--state", str(directory / "state" / "power-up.json")],
            stdout=subprocess.PIPE, text=True, env=self.env, preexec_fn=_die_with_parent)
        line = self.proc.stdout.readline()
        if not READY.search(line):
            self.stop()
            raise RuntimeError(f"qvd-device did not get ready: {line!r}")

    def control(self, *command: str) -> None:
        subprocess.run([qvd_device_exe(), "control", "--serial", str(self.serial), *command],
                       env=self.env, check=True, timeout=10, stdout=subprocess.DEVNULL)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.proc.stdout.close()


@pytest.fixture
def device(tmp_path, monkeypatch):
    """A running N6; the library finds it, and only it, through QVD_DEVICE_DIR."""
    d = QvdDevice(tmp_path, SERIAL)
    monkeypatch.setenv("QVD_DEVICE_DIR", str(tmp_path))
    yield d
    d.stop()


@pytest.fixture
def dev(device):
    """The device, opened through the package."""
    import quvanem

    with quvanem.open(identifier=device.serial) as opened:
        yield opened
