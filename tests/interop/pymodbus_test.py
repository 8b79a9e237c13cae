#!/usr/bin/python3
"""pymodbus's TCP client, over loopback, and our library, over the emulated
USB, see the same device the same way: the same registers through functions
3, 4, 6 and 16, and each refusal as a standard exception whose precise
reason (LAST_ERR_DETAIL) the library reports as its QVDE_ code."""

import argparse
import ctypes
import os
import sys
import time
import unittest

from pymodbus.client import ModbusTcpClient
from pymodbus.exceptions import ModbusException
from pymodbus.pdu import ExceptionResponse

from qvd_device import Device

SERIAL = 470007001  # its own, so its loopback address meets no other test's
SERIAL_NUMBER, TEST_UINT16, TEST_UINT32, UNMAPPED = 60028, 55110, 55120, 65000
AIN0_NEGATIVE_CH, ETHERNET_DHCP_ENABLE = 440, 49110
LAST_ERR_DETAIL, SYSTEM_REBOOT = 55000, 61998
QVD_UINT16 = 0
QVD_CT_USB = 1
QVDE_MB_ILLEGAL_ADDRESS = 2602
QVDE_REGISTER_READ_ONLY = 2610
QVDE_VALUE_OUT_OF_RANGE = 2612
QVDE_REBOOT_GUARD_INVALID = 2614
ILLEGAL_ADDRESS, ILLEGAL_VALUE = 2, 3  # standard exception codes
UNIT = 1


class PymodbusInterop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.device = Device(ARGS.qvd_device, SERIAL)
        os.environ["QVD_DEVICE_DIR"] = cls.device.dir
        cls.lib = ctypes.CDLL(ARGS.library)
        cls.lib.QVD_eWriteName.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_double]
        cls.lib.QVD_write_by_address.argtypes = [ctypes.c_int] * 3 + [ctypes.c_double]
        cls.handle = ctypes.c_int()
        # Any device type and connection: the library prefers USB.
        rc = cls.lib.QVD_Open(0, 0, str(SERIAL).encode(), ctypes.byref(cls.handle))
        if rc != 0:
            cls.device.stop()
            raise RuntimeError(f"QVD_Open: {rc}")
        cls.client = ModbusTcpClient(cls.device.ip, port=cls.device.port)
        if not cls.client.connect():
            cls.tearDownClass()
            raise RuntimeError(f"pymodbus cannot connect to {cls.device.ip}:{cls.device.port}")

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.lib.QVD_Close(cls.handle)
        cls.device.stop()

    def library_read(self, name):
        value = ctypes.c_double()
        self.assertEqual(self.lib.QVD_read_by_name(self.handle, name.encode(), ctypes.byref(value)), 0)
        return value.value

    def pymodbus_read(self, address, count):
        reply = self.client.read_holding_registers(address, count, slave=UNIT)
        self.assertFalse(reply.isError(), reply)
        return reply.registers

    def assert_refused(self, reply, function, exception, detail):
        """A standard exception, and the precise reason in LAST_ERR_DETAIL."""
        self.assertIsInstance(reply, ExceptionResponse)
        self.assertEqual(reply.original_code, function)
        self.assertEqual(reply.exception_code, exception)
        high, low = self.pymodbus_read(LAST_ERR_DETAIL, 2)
        self.assertEqual(high << 16 | low, detail)

    def test_serial_number_is_a_big_endian_uint32(self):
        high, low = self.pymodbus_read(SERIAL_NUMBER, 2)
        self.assertEqual(high << 16 | low, SERIAL)
        self.assertEqual(self.library_read("SERIAL_NUMBER"), SERIAL)

    def test_test_uint16_written_by_either_reads_back_on_both(self):
        self.assertFalse(self.client.write_registers(TEST_UINT16, [0xBEEF], slave=UNIT).isError())
        self.assertEqual(self.pymodbus_read(TEST_UINT16, 1), [0xBEEF])
        self.assertEqual(self.library_read("TEST_UINT16"), 0xBEEF)
        self.assertEqual(self.lib.QVD_eWriteName(self.handle, b"TEST_UINT16", 4660), 0)
        self.assertEqual(self.pymodbus_read(TEST_UINT16, 1), [4660])

    def test_input_registers_are_the_holding_registers(self):
        for address, count in [(SERIAL_NUMBER, 2), (60000, 12), (TEST_UINT16, 1)]:
            reply = self.client.read_input_registers(address, count, slave=UNIT)
            self.assertFalse(reply.isError(), reply)
            self.assertEqual(reply.registers, self.pymodbus_read(address, count))

    def test_write_register_echoes_and_reads_back_on_both(self):
        reply = self.client.write_register(TEST_UINT16, 0x1234, slave=UNIT)
        self.assertFalse(reply.isError(), reply)
        self.assertEqual((reply.address, reply.value), (TEST_UINT16, 0x1234))
        self.assertEqual(self.library_read("TEST_UINT16"), 0x1234)

    def test_unmapped_address_is_refused_with_a_modbus_exception(self):
        reply = self.client.read_holding_registers(UNMAPPED, 1, slave=UNIT)
        self.assert_refused(reply, 3, ILLEGAL_ADDRESS, QVDE_MB_ILLEGAL_ADDRESS)
        reply = self.client.read_input_registers(UNMAPPED, 1, slave=UNIT)
        self.assert_refused(reply, 4, ILLEGAL_ADDRESS, QVDE_MB_ILLEGAL_ADDRESS)
        value = ctypes.c_double()
        rc = self.lib.QVD_read_by_address(self.handle, UNMAPPED, QVD_UINT16, ctypes.byref(value))
        self.assertEqual(rc, QVDE_MB_ILLEGAL_ADDRESS)

    def test_write_register_into_a_32_bit_register_is_an_illegal_address(self):
        reply = self.client.write_register(TEST_UINT32, 1, slave=UNIT)
        self.assert_refused(reply, 6, ILLEGAL_ADDRESS, QVDE_MB_ILLEGAL_ADDRESS)
        # The library's 16-bit write there is refused for the same reason.
        rc = self.lib.QVD_write_by_address(self.handle, TEST_UINT32, QVD_UINT16, 1)
        self.assertEqual(rc, QVDE_MB_ILLEGAL_ADDRESS)

    def test_each_refusal_is_a_standard_exception_and_the_library_knows_why(self):
        cases = [
            # (pymodbus request, function, exception, library's name and value, detail)
            (lambda: self.client.write_register(ETHERNET_DHCP_ENABLE, 0, slave=UNIT), 6,
             ILLEGAL_ADDRESS, ("ETHERNET_DHCP_ENABLE", 0), QVDE_REGISTER_READ_ONLY),
            (lambda: self.client.write_register(AIN0_NEGATIVE_CH, 50, slave=UNIT), 6,
             ILLEGAL_VALUE, ("AIN0_NEGATIVE_CH", 50), QVDE_VALUE_OUT_OF_RANGE),
            (lambda: self.client.write_registers(SYSTEM_REBOOT, [0, 1], slave=UNIT), 16,
             ILLEGAL_VALUE, ("SYSTEM_REBOOT", 1), QVDE_REBOOT_GUARD_INVALID),
        ]
        for request, function, exception, (name, value), detail in cases:
            with self.subTest(name=name):
                self.assert_refused(request(), function, exception, detail)
                self.assertEqual(self.lib.QVD_eWriteName(self.handle, name.encode(), value), detail)


class PymodbusWifiDown(unittest.TestCase):
    """An interface with no address serves nothing: once POWER_WIFI is 0,
    pymodbus reads nothing over the WiFi endpoint, and once the module has
    joined again it reads there again."""

    # An open network that the power-up settings name, with short delays.
    BENCH = ('{"wifi": {"networks": [{"ssid": "Open", "password": "", "rssi": -50}]},'
             ' "network_time_scale": 0.01}')

    def setUp(self):
        self.device = Device(ARGS.qvd_device, SERIAL + 1, model="N6-Net",
                             settings={"WIFI_SSID_DEFAULT": "Open"}, bench=self.BENCH)
        self.addCleanup(self.device.stop)
        os.environ["QVD_DEVICE_DIR"] = self.device.dir
        self.lib = ctypes.CDLL(ARGS.library)
        self.lib.QVD_eWriteName.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_double]
        self.handle = ctypes.c_int()
        rc = self.lib.QVD_Open(0, QVD_CT_USB, str(SERIAL + 1).encode(), ctypes.byref(self.handle))
        self.assertEqual(rc, 0)
        self.addCleanup(self.lib.QVD_Close, self.handle)

    def wifi_client(self):
        client = ModbusTcpClient(self.device.wifi_ip, port=self.device.wifi_port, retries=0)
        self.addCleanup(client.close)
        return client

    def wifi_ip(self):
        value = ctypes.c_double()
        self.assertEqual(self.lib.QVD_read_by_name(self.handle, b"WIFI_IP", ctypes.byref(value)), 0)
        return value.value

    def assert_reads_serial(self, client):
        reply = client.read_holding_registers(SERIAL_NUMBER, 2, slave=UNIT)
        self.assertFalse(reply.isError(), reply)
        self.assertEqual(reply.registers[0] << 16 | reply.registers[1], SERIAL + 1)

    def test_wifi_powered_off_serves_nothing_until_it_joins_again(self):
        client = self.wifi_client()
        self.assertTrue(client.connect())
        self.assert_reads_serial(client)

        self.assertEqual(self.lib.QVD_eWriteName(self.handle, b"POWER_WIFI", 0), 0)
        with self.assertRaises(ModbusException):
            reply = client.read_holding_registers(SERIAL_NUMBER, 2, slave=UNIT)
            if reply.isError():
                raise ModbusException(str(reply))
        client.close()
        self.assertFalse(self.wifi_client().connect())

        self.assertEqual(self.lib.QVD_eWriteName(self.handle, b"POWER_WIFI", 1), 0)
        deadline = time.monotonic() + 10
        while self.wifi_ip() == 0:  # the module starts, joins, takes its lease
            self.assertLess(time.monotonic(), deadline, "WiFi did not join again")
            time.sleep(0.01)
        again = self.wifi_client()
        self.assertTrue(again.connect())
        self.assert_reads_serial(again)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--qvd-device", required=True)
    parser.add_argument("--library", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
