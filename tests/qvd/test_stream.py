#!/usr/bin/python3
"""qvd stream against an emulated N6: the data on stdout, the summary on
stderr, Ctrl+C, skipped scans and a closed output."""

import json
import math
import re
import struct
import subprocess
import unittest

import harness
from harness import qvd

SUMMARY_KEYS = ["ended", "scans_written", "placeholder_scans", "scan_rate_hz", "asked_rate_hz",
                "scans_per_read", "seconds", "received_scans_per_second", "device_backlog",
                "library_backlog"]


def summary(stderr):
    """The summary lines of stderr ("qvd: KEY: VALUE") as a dict."""
    lines = stderr.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("qvd: ended: "))
    return dict(line[len("qvd: "):].split(": ", 1) for line in lines[start:])


class Stream(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.device = harness.Device()
        cls.env = cls.device.env
        # The default bench wires DAC0 to AIN0 and DAC1 to AIN1.
        assert qvd(["write", "DAC0=1.5", "DAC1=3.25"], cls.env).returncode == 0

    @classmethod
    def tearDownClass(cls):
        cls.device.stop()

    def check_summary(self, stderr, ended, written):
        lines = stderr.splitlines()
        self.assertEqual(len(lines), 8, stderr)
        self.assertRegex(lines[0], r"^qvd: streaming AIN0, AIN1 at 1000 Hz \(asked 1000 Hz\), "
                                   r"\d+ scans per read$")
        s = summary(stderr)
        self.assertEqual(list(s), ["ended", "scans written", "placeholder scans", "scan rate",
                                   "received", "device backlog", "library backlog"])
        self.assertEqual(s["ended"], ended)
        if written is not None:
            self.assertEqual(s["scans written"], str(written))
        self.assertEqual(s["placeholder scans"], "0")
        self.assertEqual(s["scan rate"], "1000 Hz (asked 1000 Hz)")
        self.assertRegex(s["received"], r"^\d+\.\d scans/s over \d+\.\d{3} s$")
        for key in ("device backlog", "library backlog"):
            self.assertRegex(s[key], r"^\d+ at the end, \d+ at most$")
        return s

    def check_wiring(self, rows):
        for row in rows:
            self.assertEqual(len(row), 2)
            self.assertAlmostEqual(row[0], 1.5, delta=0.002)
            self.assertAlmostEqual(row[1], 3.25, delta=0.002)

    def test_csv_follows_the_wiring(self):
        result = qvd(["stream", "--rate", "1000", "--scans", "120", "AIN0", "AIN1"], self.env)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[0], "AIN0,AIN1")
        self.assertEqual(len(lines), 121)
        self.check_wiring([[float(v) for v in line.split(",")] for line in lines[1:]])
        self.check_summary(result.stderr, "done", 120)

    def test_binary_is_little_endian_float64_scan_by_scan(self):
        result = qvd(["stream", "--rate", "1000", "--scans", "30", "--format", "binary",
                      "AIN0", "AIN1"], self.env, text=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(result.stdout), 30 * 2 * 8)
        values = struct.unpack("<60d", result.stdout)
        self.check_wiring([values[i:i + 2] for i in range(0, 60, 2)])

    def test_seconds_and_the_json_summary(self):
        result = qvd(["stream", "--rate", "1000", "--seconds", "0.2", "--no-header", "--json",
                      "AIN0", "AIN1"], self.env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(result.stdout.splitlines()), 200)  # no header
        s = json.loads(result.stderr)  # the one line on stderr
        self.assertEqual(list(s), SUMMARY_KEYS)
        self.assertEqual((s["ended"], s["scans_written"], s["placeholder_scans"],
                          s["scan_rate_hz"], s["asked_rate_hz"]), ("done", 200, 0, 1000, 1000))
        self.assertEqual(list(s["device_backlog"]), ["end", "max"])

    def test_ctrl_c_stops_and_writes_everything_read(self):
        run = harness.Running(["stream", "--rate", "1000", "AIN0", "AIN1"], self.env)
        try:
            self.assertTrue(run.out.wait_for(lambda t: t.count("\n") > 100,
                                             harness.WAIT_SECONDS), run.err.text())
            run.interrupt()
            self.assertEqual(run.wait(), 130)
        finally:
            run.kill()
        s = self.check_summary(run.err.text(), "interrupted", None)
        out = run.out.text()
        self.assertTrue(out.endswith("\n"))
        lines = out.splitlines()
        self.assertEqual(lines[0], "AIN0,AIN1")
        self.assertEqual(len(lines) - 1, int(s["scans written"]))
        self.check_wiring([[float(v) for v in line.split(",")] for line in lines[1:]])
        # Stopped on the device too.
        self.assertEqual(qvd(["read", "STREAM_ENABLE"], self.env).stdout, "STREAM_ENABLE: 0\n")

    def test_a_progress_bar_when_stderr_is_a_terminal(self):
        run = harness.Running(["stream", "--rate", "1000", "--scans", "400", "AIN0", "AIN1"],
                              self.env, tty="stderr")
        self.assertEqual(run.wait(), 0)
        self.assertEqual(len(run.out.text().splitlines()), 401)
        screen = run.err.text()
        # Redrawn in place, then cleared for the summary.
        self.assertRegex(screen, r"\r\[[#.]{24}\] \d+% \d+/400 scans, ")
        before, summary_lines = screen.rsplit("\r\x1b[K", 1)
        self.assertEqual(summary(summary_lines.replace("\r\n", "\n"))["scans written"], "400")

    def test_skipped_scans_are_nan_counted_and_status_3(self):
        # The stream channel takes nothing for 1.5 s: the device's buffer
        # (16384 samples) holds 0.8 s of 20000 Hz, and drops the rest.
        run = harness.Running(["stream", "--rate", "20000", "--seconds", "2", "--no-header",
                               "AIN0"], self.env)
        try:
            self.assertTrue(run.out.wait_for(lambda t: "\n" in t, harness.WAIT_SECONDS))
            self.device.control("stall-stream", "1500")
            self.assertEqual(run.wait(), 3, run.err.text())
        finally:
            run.kill()
        values = run.out.text().splitlines()
        self.assertEqual(len(values), 40000)
        skipped = sum(1 for v in values if v == "nan")
        self.assertGreater(skipped, 0)
        self.assertTrue(all(v == "nan" or math.isclose(float(v), 1.5, abs_tol=0.002)
                            for v in values))
        s = summary(run.err.text())
        self.assertEqual((s["ended"], s["scans written"], s["placeholder scans"]),
                         ("done", "40000", str(skipped)))

    def test_a_device_that_goes_away_ends_the_stream_with_what_came(self):
        device = harness.Device()  # unplugged: its settings do not survive
        self.addCleanup(device.stop)
        run = harness.Running(["stream", "--rate", "1000", "AIN0"], device.env)
        try:
            self.assertTrue(run.out.wait_for(lambda t: t.count("\n") > 50, harness.WAIT_SECONDS))
            device.control("unplug")
            self.assertEqual(run.wait(), 1)
        finally:
            run.kill()
        s = summary(run.err.text())
        self.assertRegex(s["ended"], r"^device error: .+ \(code \d+\)$")
        out = run.out.text()
        self.assertTrue(out.endswith("\n"))
        self.assertEqual(len(out.splitlines()) - 1, int(s["scans written"]))

    def test_a_register_the_device_does_not_stream(self):
        result = qvd(["stream", "--rate", "100", "--scans", "10", "DEVICE_NAME_DEFAULT"],
                     self.env)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertRegex(result.stderr, r"^qvd: cannot start the stream: .+ \(code \d+\)\n$")

    def test_a_closed_output_ends_the_stream(self):
        process = subprocess.Popen([harness.tool(), "stream", "--rate", "1000", "AIN0", "AIN1"],
                                   env=self.env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        with process:
            # What `| head -1` does: take a line, close the pipe.
            self.assertEqual(process.stdout.readline(), "AIN0,AIN1\n")
            process.stdout.close()
            stderr = process.stderr.read()
            self.assertEqual(process.wait(timeout=harness.RUN_GUARD_SECONDS), 1)
        self.assertEqual(summary(stderr)["ended"], "output error: the output was closed")
        # The device streams no more: a new stream starts.
        self.assertEqual(qvd(["stream", "--rate", "1000", "--scans", "5", "AIN0"],
                             self.env).returncode, 0)


if __name__ == "__main__":
    harness.main()
