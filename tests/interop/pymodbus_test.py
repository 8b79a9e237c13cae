#!/usr/bin/python3
"""pymodbus's TCP client, over loopback, and our library, over the emulated
USB, see the same device the same way."""

import argparse
import ctypes
import os
import sys
import unittest

from pymodbus.client import ModbusTcpClient
from pymodbus.pdu import ExceptionResponse

from qvd_device import Device

SERIAL = 470007001  # its own, so its loopback address meets no other test's
SERIAL_NUMBER, TEST_UINT16, UNMAPPED = 60028, 55110, 65000
QVD_UINT16 = 0
QVDE_MB_ILLEGAL_ADDRESS = 2602
UNIT = 1


class PymodbusInterop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.device = Device(ARGS.qvd_device, SERIAL)
        os.environ["QVD_DEVICE_DIR"] = cls.device.dir
        cls.lib = ctypes.CDLL(ARGS.library)
        cls.lib.QVD_eWriteName.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_double]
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

    def test_unmapped_address_is_refused_with_a_modbus_exception(self):
        reply = self.client.read_holding_registers(UNMAPPED, 1, slave=UNIT)
        self.assertIsInstance(reply, ExceptionResponse)
        self.assertEqual(reply.original_code, 3)
        self.assertEqual(reply.exception_code, 2)  # illegal data address
        value = ctypes.c_double()
        rc = self.lib.QVD_read_by_address(self.handle, UNMAPPED, QVD_UINT16, ctypes.byref(value))
        self.assertEqual(rc, QVDE_MB_ILLEGAL_ADDRESS)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--qvd-device", required=True)
    parser.add_argument("--library", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
