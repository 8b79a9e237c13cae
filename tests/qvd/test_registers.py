#!/usr/bin/python3
"""qvd list, info, read, write and watch against one emulated N6 (serial
470000001, on USB and on Ethernet at 192.168.1.3, its factory lease)."""

import json
import re
import unittest

import harness
from harness import qvd

SERIAL = 470000001
NAME = "N6-470000001"
FIRMWARE = "1.029"  # qvd-device's default, 1.0290, as the float reads back


class Registers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.device = harness.Device()
        cls.env = cls.device.env

    @classmethod
    def tearDownClass(cls):
        cls.device.stop()

    def run_ok(self, args):
        result = qvd(args, self.env)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def refused(self, args, stderr_start):
        result = qvd(args, self.env)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertTrue(result.stderr.startswith(stderr_start), result.stderr)
        self.assertEqual(len(result.stderr.splitlines()), 1)

    def test_list(self):
        lines = self.run_ok(["list"]).stdout.splitlines()
        self.assertEqual([line.split() for line in lines], [
            ["TYPE", "CONNECTION", "SERIAL", "ADDRESS", "FIRMWARE", "NAME"],
            ["N6", "USB", str(SERIAL), "-", FIRMWARE, NAME],
            ["N6", "Ethernet", str(SERIAL), "192.168.1.3", FIRMWARE, NAME],
        ])

    def test_list_json(self):
        devices = json.loads(self.run_ok(["list", "--json"]).stdout)
        self.assertEqual(devices, [
            {"type": "N6", "connection": "USB", "serial": SERIAL, "address": None,
             "firmware": 1.029, "name": NAME},
            {"type": "N6", "connection": "Ethernet", "serial": SERIAL, "address": "192.168.1.3",
             "firmware": 1.029, "name": NAME},
        ])
        only = json.loads(self.run_ok(["list", "--json", "--connection", "ethernet"]).stdout)
        self.assertEqual([d["connection"] for d in only], ["Ethernet"])

    def test_list_of_a_type_that_is_not_there(self):
        result = qvd(["list", "--type", "N2"], self.env)
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (1, "", "qvd: no device found\n"))

    def test_info(self):
        lines = self.run_ok(["info"]).stdout.splitlines()
        fields = dict(line.split(": ", 1) for line in lines)
        self.assertEqual(list(fields), [
            "type", "connection", "serial", "address", "max packet", "name", "product id",
            "hardware version", "firmware version", "bootloader version", "hardware installed"])
        self.assertEqual((fields["type"], fields["connection"], fields["serial"],
                          fields["address"], fields["name"], fields["firmware version"]),
                         ("N6", "USB", str(SERIAL), "-", NAME, FIRMWARE))
        self.assertRegex(fields["max packet"], r"^\d+ bytes$")
        self.assertRegex(fields["hardware installed"], r"^\d+ \(.+\)$")

    def test_info_json_over_ethernet(self):
        info = json.loads(self.run_ok(["info", "--json", "--connection", "Ethernet"]).stdout)
        self.assertEqual(list(info), [
            "type", "connection", "serial", "address", "port", "max_packet_bytes", "name",
            "product_id", "hardware_version", "firmware_version", "bootloader_version",
            "hardware_installed"])
        self.assertEqual((info["type"], info["connection"], info["serial"], info["name"],
                          info["firmware_version"]), ("N6", "Ethernet", SERIAL, NAME, 1.029))
        self.assertIsInstance(info["port"], int)
        self.assertIsInstance(info["hardware_installed"], int)

    def test_open_by_serial_number_and_by_lan_address(self):
        self.assertEqual(self.run_ok(["read", "--id", str(SERIAL), "--connection", "usb",
                                      "SERIAL_NUMBER"]).stdout, f"SERIAL_NUMBER: {SERIAL}\n")
        info = json.loads(self.run_ok(["info", "--json", "--id", "192.168.1.3"]).stdout)
        self.assertEqual((info["connection"], info["address"], info["port"]),
                         ("Ethernet", "192.168.1.3", 502))

    def test_write_then_read_over_the_wiring(self):
        # The default bench wires DAC0 to AIN0 and DAC1 to AIN1.
        self.assertEqual(self.run_ok(["write", "DAC0=1.5", "DAC1=3.25"]).stdout, "")
        lines = self.run_ok(["read", "AIN0", "AIN1", "DAC0"]).stdout.splitlines()
        self.assertEqual([line.split(": ")[0] for line in lines], ["AIN0", "AIN1", "DAC0"])
        values = [float(line.split(": ")[1]) for line in lines]
        self.assertAlmostEqual(values[0], 1.5, delta=0.002)
        self.assertAlmostEqual(values[1], 3.25, delta=0.002)
        self.assertEqual(lines[2], "DAC0: 1.5")

    def test_read_json_keeps_the_order_and_the_types(self):
        values = json.loads(self.run_ok(
            ["read", "--json", "SERIAL_NUMBER", "DEVICE_NAME_DEFAULT", "FIRMWARE_VERSION"]).stdout)
        self.assertEqual(list(values.items()), [
            ("SERIAL_NUMBER", SERIAL), ("DEVICE_NAME_DEFAULT", NAME), ("FIRMWARE_VERSION", 1.029)])

    def test_write_a_string_and_a_named_constant(self):
        self.run_ok(["write", "DEVICE_NAME_DEFAULT=bench one", "STREAM_CLOCK_SOURCE=EXTERNAL"])
        self.addCleanup(self.run_ok, ["write", f"DEVICE_NAME_DEFAULT={NAME}",
                                      "STREAM_CLOCK_SOURCE=INTERNAL"])
        self.assertEqual(self.run_ok(["read", "DEVICE_NAME_DEFAULT", "STREAM_CLOCK_SOURCE"]).stdout,
                         "DEVICE_NAME_DEFAULT: bench one\nSTREAM_CLOCK_SOURCE: 2\n")

    def test_what_the_device_refuses(self):
        self.refused(["write", "DAC0=99"], "qvd: cannot write DAC0: ")
        self.refused(["write", "DAC1=1", "SERIAL_NUMBER=5"], "qvd: cannot write SERIAL_NUMBER: ")
        self.refused(["read", "AIN0", "WIFI_PASSWORD_DEFAULT"],
                     "qvd: cannot read WIFI_PASSWORD_DEFAULT: ")
        self.refused(["watch", "--count", "1", "WIFI_PASSWORD_DEFAULT"],
                     "qvd: cannot read WIFI_PASSWORD_DEFAULT: ")
        self.refused(["read", "--id", "123", "AIN0"],
                     "qvd: no device found (type ANY, connection ANY, id 123)")

    def test_watch_without_a_terminal(self):
        self.run_ok(["write", "DAC0=0.75"])
        lines = self.run_ok(["watch", "--count", "3", "--interval", "20", "DAC0",
                             "SERIAL_NUMBER"]).stdout.splitlines()
        self.assertEqual(len(lines), 3)
        times = []
        for line in lines:
            match = re.fullmatch(r"(\d+\.\d{3}) DAC0=0\.75 SERIAL_NUMBER=470000001", line)
            self.assertIsNotNone(match, line)
            times.append(float(match.group(1)))
        self.assertEqual(times[0], 0.0)
        self.assertEqual(times, sorted(times))

    def test_watch_json(self):
        self.run_ok(["write", "DAC1=2"])
        lines = self.run_ok(["watch", "--json", "--count", "2", "--interval", "20",
                             "DAC1"]).stdout.splitlines()
        updates = [json.loads(line) for line in lines]
        self.assertEqual([list(u) for u in updates], [["time", "values"]] * 2)
        self.assertEqual([u["values"] for u in updates], [{"DAC1": 2}] * 2)

    def test_watch_on_a_terminal_redraws_in_place_until_ctrl_c(self):
        self.run_ok(["write", "DAC0=1.25"])
        run = harness.Running(["watch", "--interval", "20", "DAC0", "SERIAL_NUMBER"], self.env,
                              tty=True)
        try:
            # Two lines, then the cursor goes up over them for each update.
            self.assertTrue(run.out.wait_for(lambda t: t.count("\x1b[2A") >= 2,
                                             harness.WAIT_SECONDS), run.out.text())
            run.interrupt()
            self.assertEqual(run.wait(), 130)
        finally:
            run.kill()
        screen = run.out.text()
        self.assertTrue(screen.startswith(
            "\r\x1b[2KDAC0           1.25\r\n\r\x1b[2KSERIAL_NUMBER  470000001\r\n\x1b[2A"),
            repr(screen[:120]))
        self.assertEqual(run.err.text(), "")

    def test_watch_cuts_lines_to_the_terminal(self):
        run = harness.Running(["watch", "--count", "1", "DEVICE_NAME_DEFAULT"], self.env,
                              tty=True, columns=24)
        self.assertEqual(run.wait(), 0)
        # One column short of the width, so that no line wraps.
        self.assertEqual(run.out.text(), "\r\x1b[2KDEVICE_NAME_DEFAULT  N6\r\n")


if __name__ == "__main__":
    harness.main()
