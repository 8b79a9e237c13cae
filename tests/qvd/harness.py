"""What the qvd tests share: the programs under test, a private device,
and running qvd with or without a terminal.

Each test file runs as
  /usr/bin/python3 FILE --qvd PATH --qvd-device PATH [--version V] [unittest args]
"""

import argparse
import fcntl
import os
import pty
import select
import shutil
import signal
import struct
import subprocess
import sys
import termios
import tempfile
import threading
import time
import unittest

RUN_GUARD_SECONDS = 60  # a hung run fails its test instead of blocking it
WAIT_SECONDS = 10  # for something a test waits for

_paths = {}


def main():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--qvd", required=True)
    parser.add_argument("--qvd-device", required=True)
    parser.add_argument("--version", default="")
    args, rest = parser.parse_known_args()
    _paths.update(qvd=os.path.abspath(args.qvd), device=os.path.abspath(args.qvd_device),
                  version=args.version)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


def version():
    return _paths["version"]


def tool():
    """The qvd under test."""
    return _paths["qvd"]


class Device:
    """A qvd-device serving in the foreground, registered in a private
    directory, with its settings in a private file; stopped by its pid."""

    def __init__(self, *options):
        self.dir = tempfile.mkdtemp(prefix="qvd-tool-test-")
        self.registry = os.path.join(self.dir, "devices")
        os.makedirs(self.registry)
        self.env = dict(os.environ, QVD_DEVICE_DIR=self.registry, XDG_STATE_HOME=self.dir)
        self.process = subprocess.Popen(
            [_paths["device"], "--port", "0", "--state", os.path.join(self.dir, "state.json"),
             *options],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=self.env, cwd=self.dir)
        self.output = Lines(self.process.stdout)
        if not self.output.wait_for(lambda text: "press Ctrl+C to stop" in text, WAIT_SECONDS):
            self.stop()
            raise RuntimeError("qvd-device did not get ready:\n" + self.output.text())

    def control(self, *command):
        subprocess.run([_paths["device"], "control", *command], env=self.env, check=True,
                       stdout=subprocess.DEVNULL, timeout=RUN_GUARD_SECONDS)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=RUN_GUARD_SECONDS)
        self.output.join(RUN_GUARD_SECONDS)
        self.process.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def no_device_env():
    """An environment in which no device is found."""
    registry = tempfile.mkdtemp(prefix="qvd-tool-none-")
    return dict(os.environ, QVD_DEVICE_DIR=registry), registry


def qvd(args, env, stdin=subprocess.DEVNULL, text=True):
    """Runs qvd to its end: the CompletedProcess."""
    return subprocess.run([_paths["qvd"], *args], env=env, stdin=stdin, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=text, timeout=RUN_GUARD_SECONDS)


class Lines(threading.Thread):
    """Reads a pipe or terminal to its end, so that a test can wait for what
    has come."""

    def __init__(self, pipe, fd=None):
        super().__init__(daemon=True)
        self.fd = pipe.fileno() if pipe is not None else fd
        self.data = b""
        self.done = False
        self.changed = threading.Condition()
        self.start()

    def run(self):
        while True:
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:  # a terminal whose other side has gone
                chunk = b""
            with self.changed:
                if not chunk:
                    self.done = True
                    self.changed.notify_all()
                    return
                self.data += chunk
                self.changed.notify_all()

    def wait_for(self, predicate, seconds):
        with self.changed:
            return self.changed.wait_for(
                lambda: predicate(self.data.decode(errors="replace")) or self.done, seconds
            ) and predicate(self.data.decode(errors="replace"))

    def text(self):
        with self.changed:
            return self.data.decode(errors="replace")


class Running:
    """qvd running on while a test watches its output; stdout (tty=True) or
    stderr (tty="stderr") on a terminal."""

    def __init__(self, args, env, tty=False, columns=0):
        self.master = None
        stdout = stderr = subprocess.PIPE
        if tty:
            self.master, slave = pty.openpty()
            if columns:
                fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
            if tty == "stderr":
                stderr = slave
            else:
                stdout = slave
        self.process = subprocess.Popen([_paths["qvd"], *args], env=env,
                                        stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr)
        if tty:
            os.close(slave)
        terminal = Lines(None, fd=self.master) if tty else None
        self.out = terminal if tty is True else Lines(self.process.stdout)
        self.err = terminal if tty == "stderr" else Lines(self.process.stderr)

    def interrupt(self):
        self.process.send_signal(signal.SIGINT)

    def wait(self):
        """The exit status, once the output has ended too."""
        status = self.process.wait(timeout=RUN_GUARD_SECONDS)
        self.out.join(RUN_GUARD_SECONDS)
        self.err.join(RUN_GUARD_SECONDS)
        for pipe in (self.process.stdout, self.process.stderr):
            if pipe is not None:
                pipe.close()
        if self.master is not None:
            os.close(self.master)
            self.master = None
        return status

    def kill(self):
        """Ends a run that a failed test left going."""
        if self.process.poll() is None:
            self.process.kill()
            self.wait()
