#!/usr/bin/python3
"""qvd script upload against an emulated N6: the upload, a run followed to
its end, a script that fails, and Ctrl+C that leaves a script running."""

import os
import tempfile
import shutil
import unittest

import harness
from harness import qvd

COUNT = 'for i = 1, 3 do print("line", i) end\n'
FAILS = 'print("before")\nlocal t = nil\nprint(t.x)\n'
TICKS = ("VQ.IntervalConfig(0, 20)\n"
         "while true do\n  if VQ.CheckInterval(0) then print(VQ.Tick()) end\nend\n")


class Script(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.device = harness.Device()
        cls.env = cls.device.env
        cls.dir = tempfile.mkdtemp(prefix="qvd-tool-scripts-")

    @classmethod
    def tearDownClass(cls):
        cls.device.stop()
        shutil.rmtree(cls.dir)

    def script(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def read(self, name):
        result = qvd(["read", name], self.env)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def test_upload_alone(self):
        path = self.script("count.lua", COUNT)
        result = qvd(["script", "upload", path], self.env)
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, "", f"qvd: uploaded {path} ({len(COUNT) + 1} bytes)\n"))
        self.assertEqual(self.read("LUA_SOURCE_SIZE"), f"LUA_SOURCE_SIZE: {len(COUNT) + 1}\n")

    def test_run_and_follow_to_the_end(self):
        path = self.script("count.lua", COUNT)
        result = qvd(["script", "upload", "--run", "--follow", path], self.env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "line\t1\nline\t2\nline\t3\n")
        self.assertEqual(result.stderr, f"qvd: uploaded {path} ({len(COUNT) + 1} bytes)\n"
                                        "qvd: the script runs\nqvd: the script ended\n")
        self.assertEqual(self.read("LUA_RUN"), "LUA_RUN: 0\n")

    def test_a_script_that_fails(self):
        path = self.script("fails.lua", FAILS)
        result = qvd(["script", "upload", "--run", "--follow", path], self.env)
        self.assertEqual(result.returncode, 1)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[0], "before")
        self.assertTrue(lines[1].startswith("Script error: script:3: "), lines)
        self.assertEqual(result.stderr.splitlines()[-1], "qvd: the script ended: " + lines[1])

    def test_ctrl_c_stops_following_and_leaves_the_script_running(self):
        path = self.script("ticks.lua", TICKS)
        run = harness.Running(["script", "upload", "--run", "--follow", path], self.env)
        try:
            self.assertTrue(run.out.wait_for(lambda t: t.count("\n") >= 2, harness.WAIT_SECONDS),
                            run.err.text())
            run.interrupt()
            self.assertEqual(run.wait(), 130)
        finally:
            run.kill()
        self.assertTrue(run.out.text().endswith("\n"))
        self.assertTrue(all(line.isdigit() for line in run.out.text().splitlines()))
        self.assertEqual(run.err.text().splitlines()[-1],
                         "qvd: stopped following; the script goes on running")
        self.assertEqual(self.read("LUA_RUN"), "LUA_RUN: 1\n")
        self.assertEqual(qvd(["write", "LUA_RUN=0"], self.env).returncode, 0)


if __name__ == "__main__":
    harness.main()
