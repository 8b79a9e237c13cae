#!/usr/bin/python3
"""qvd's help, version and refusals of bad command lines, none of which
needs a device: a usage error is found before anything is sent."""

import re
import shutil
import unittest

import harness
from harness import qvd

COMMANDS = ["list", "info", "read", "write", "watch", "stream", "script upload"]


class Help(unittest.TestCase):
    def setUp(self):
        self.env, registry = harness.no_device_env()
        self.addCleanup(shutil.rmtree, registry)

    def test_help_lists_every_command_the_environment_and_the_statuses(self):
        result = qvd(["--help"], self.env)
        self.assertEqual(result.returncode, 0)
        lines = result.stdout.splitlines()
        self.assertTrue(lines[0].startswith("Usage: qvd list "))
        synopsis = [re.sub(r"^(Usage:|  or:) +", "", line) for line in lines[:10]
                    if line.startswith(("Usage:", "  or:"))]
        for command in COMMANDS:
            self.assertTrue(any(s.startswith("qvd " + command + " ") for s in synopsis), command)
        for heading in ["Options:", "Commands:", "Environment:", "Exit status:"]:
            self.assertIn(heading, lines)
        self.assertIn("QVD_DEVICE_DIR", result.stdout)
        statuses = [line.split()[0] for line in lines[lines.index("Exit status:") + 1:]
                    if re.match(r"  \d+ ", line)]
        self.assertEqual(statuses, ["0", "1", "2", "3", "130"])

    def test_each_command_has_its_own_help(self):
        for command in COMMANDS:
            with self.subTest(command=command):
                result = qvd(command.split() + ["--help"], self.env)
                self.assertEqual(result.returncode, 0)
                self.assertTrue(result.stdout.startswith("Usage: qvd " + command + " "))
                self.assertIn("\nExit status:\n", result.stdout)
                if command != "list":
                    self.assertIn("--id ID", result.stdout)

    def test_version(self):
        result = qvd(["--version"], self.env)
        self.assertEqual((result.returncode, result.stdout), (0, "qvd " + harness.version() + "\n"))


class Refusals(unittest.TestCase):
    """Each a message on stderr and status 2, with no device to be found:
    the command line is checked first."""

    CASES = [
        (["bogus"], "qvd: unknown command 'bogus' (choose from list, info, read, write, watch, "
                    "stream, script)"),
        ([], "qvd: a command is needed (choose from list, info, read, write, watch, stream, "
             "script)"),
        (["read"], "qvd: NAME is required"),
        (["read", "BOGUS"], "qvd: unknown register name 'BOGUS'"),
        (["watch", "AIN0", "NOPE"], "qvd: unknown register name 'NOPE'"),
        (["stream", "--rate", "100", "AIN99"], "qvd: unknown register name 'AIN99'"),
        (["read", "LUA_DEBUG_DATA"],
         "qvd: LUA_DEBUG_DATA is a byte buffer, not a register with one value"),
        (["read", "--type", "N7", "AIN0"],
         "qvd: unknown device type 'N7' (choose from ANY, N2, N6, NSERIES, DEMO)"),
        (["list", "--type", "demo"], "qvd: the in-process device (DEMO) is opened, never listed"),
        (["info", "--connection", "serial"],
         "qvd: unknown connection type 'serial' (choose from ANY, USB, TCP, Ethernet, WiFi)"),
        (["write", "DAC0"], "qvd: 'DAC0' is not NAME=VALUE"),
        (["write", "=5"], "qvd: '=5' is not NAME=VALUE"),
        (["write", "BOGUS=1"], "qvd: unknown register name 'BOGUS'"),
        (["write", "DAC0=abc"], "qvd: bad value 'abc' for DAC0: not a number"),
        (["write", "DAC0="], "qvd: bad value '' for DAC0: not a number"),
        (["write", "DAC0=nan"], "qvd: bad value 'nan' for DAC0: not a number"),
        (["write", "DAC0=1e400"], "qvd: bad value '1e400' for DAC0: not a number"),
        (["write", "DAC0=1e39"], "qvd: bad value '1e39' for DAC0: out of the range of FLOAT32"),
        (["write", "FIO0=0.5"], "qvd: bad value '0.5' for FIO0: it takes a whole number"),
        (["write", "FIO0=70000"],
         "qvd: bad value '70000' for FIO0: out of the range of UINT16 (0 to 65535)"),
        (["write", "STREAM_CLOCK_SOURCE=SIDEWAYS"],
         "qvd: bad value 'SIDEWAYS' for STREAM_CLOCK_SOURCE: not a number"),
        (["write", "DAC0=1", "DEVICE_NAME_DEFAULT=" + "x" * 51],
         "qvd: the value for DEVICE_NAME_DEFAULT is 51 bytes; a string register holds at most 50"),
        (["stream", "AIN0"], "qvd: --rate is required"),
        (["stream", "--rate", "0", "AIN0"],
         "qvd: --rate takes a number of scans per second above 0"),
        (["stream", "--rate", "abc", "AIN0"], None),
        (["stream", "--rate", "100", "--scans", "5", "--seconds", "1", "AIN0"],
         "qvd: --scans excludes --seconds"),
        (["stream", "--rate", "100", "--format", "xml", "AIN0"], None),
        (["watch", "--interval", "0", "AIN0"], None),
        (["script", "upload", "--follow", "x.lua"], "qvd: --follow requires --run"),
        (["script", "upload", "/nonexistent/x.lua"],
         "qvd: cannot read /nonexistent/x.lua: No such file or directory"),
    ]

    def test_bad_command_lines(self):
        env, registry = harness.no_device_env()
        self.addCleanup(shutil.rmtree, registry)
        for args, message in self.CASES:
            with self.subTest(args=args):
                result = qvd(args, env)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stdout, "")
                first = result.stderr.splitlines()[0]
                if message is None:
                    self.assertTrue(first.startswith("qvd: "), first)
                else:
                    self.assertEqual(first, message)

    def test_script_files_that_cannot_be_scripts(self):
        env, registry = harness.no_device_env()
        self.addCleanup(shutil.rmtree, registry)
        cases = [
            ("zero.lua", b"print(1)\0print(2)\n",
             "holds a zero byte (at byte 8); a script is text"),
            ("big.lua", b"-" * 32768, "is 32768 bytes; a script takes at most 32767"),
        ]
        for name, content, message in cases:
            with self.subTest(file=name):
                path = f"{registry}/{name}"
                with open(path, "wb") as f:
                    f.write(content)
                result = qvd(["script", "upload", path], env)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stderr, f"qvd: {path} {message}\n")


    def test_binary_scans_are_not_written_to_a_terminal(self):
        env, registry = harness.no_device_env()
        self.addCleanup(shutil.rmtree, registry)
        run = harness.Running(["stream", "--rate", "100", "--format", "binary", "AIN0"], env,
                              tty=True)
        self.assertEqual(run.wait(), 2)
        self.assertEqual(run.err.text(), "qvd: binary scans do not go to a terminal: "
                                         "redirect standard output\n")


class NoDevice(unittest.TestCase):
    """With no device to find, each command says so and ends with status 1."""

    def test_every_command(self):
        env, registry = harness.no_device_env()
        self.addCleanup(shutil.rmtree, registry)
        script = f"{registry}/ok.lua"
        with open(script, "w") as f:
            f.write("print(1)\n")
        opened = "qvd: no device found (type ANY, connection ANY, id ANY)\n"
        cases = [
            (["list"], "", "qvd: no device found\n"),
            (["list", "--json"], "[]\n", "qvd: no device found\n"),
            (["info"], "", opened),
            (["read", "AIN0"], "", opened),
            (["write", "DAC0=1"], "", opened),
            (["watch", "AIN0"], "", opened),
            (["stream", "--rate", "100", "AIN0"], "", opened),
            (["script", "upload", "--run", script], "", opened),
            (["read", "--type", "n6", "--connection", "QVD_ctUSB", "--id", "470000001", "AIN0"],
             "", "qvd: no device found (type N6, connection USB, id 470000001)\n"),
        ]
        for args, stdout, stderr in cases:
            with self.subTest(args=args):
                result = qvd(args, env)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (1, stdout, stderr))


class DemoDevice(unittest.TestCase):
    def test_the_in_process_device_needs_no_qvd_device(self):
        env, registry = harness.no_device_env()
        self.addCleanup(shutil.rmtree, registry)
        result = qvd(["read", "--type", "DEMO", "SERIAL_NUMBER"], env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stdout, r"^SERIAL_NUMBER: \d+\n$")


if __name__ == "__main__":
    harness.main()
