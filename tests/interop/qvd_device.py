"""qvd-device in a private registry directory, for the interop tests."""

import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile

PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # A test that dies (or is killed) must not leave its device behind.
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)

READY = re.compile(r" ready: usb (\S+), ethernet (127\.\d+\.\d+\.\d+):(\d+)"
                   r"(?:, wifi (127\.\d+\.\d+\.\d+):(\d+))?")


class Device:
    """Serves from construction until stop(); the attributes come from its
    ready line: usb (socket path), ip, port, and wifi_ip, wifi_port on the
    N6-Net. The port is any free one, so a test never depends on 502 (or any
    fixed port) being free. settings: power-up settings to start with;
    bench: a bench file's text."""

    def __init__(self, exe, serial, model="N6", settings=None, bench=None):
        self.dir = tempfile.mkdtemp(prefix="qvd-interop-")
        self.env = dict(os.environ, QVD_DEVICE_DIR=self.dir)
        # Power-up settings stay in the test's directory too (not beside the
        # registry records, which are every *.json there).
        os.mkdir(os.path.join(self.dir, "state"))
        state = os.path.join(self.dir, "state", "power-up.json")
        if settings:
            with open(state, "w") as f:
                json.dump({"format": 1, "settings": settings}, f)
        command = [exe, "--model", model, "--serial", str(serial), "--port", "0", "--state", state]
        if bench:
            path = os.path.join(self.dir, "state", "bench.json")
            with open(path, "w") as f:
                f.write(bench)
            command += ["--bench", path]
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, text=True, env=self.env,
                                     preexec_fn=_die_with_parent)
        line = self.proc.stdout.readline()
        ready = READY.search(line)
        if not ready:
            self.stop()
            raise RuntimeError(f"qvd-device did not get ready: {line!r}")
        self.usb, self.ip, self.port = ready.group(1), ready.group(2), int(ready.group(3))
        self.wifi_ip = ready.group(4)
        self.wifi_port = int(ready.group(5)) if ready.group(5) else 0

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
