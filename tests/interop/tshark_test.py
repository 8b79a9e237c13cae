#!/usr/bin/python3
"""tshark, capturing on loopback while raw_packet_demo talks to the device
over TCP, decodes a valid Modbus/TCP read holding registers request and its
response."""

import argparse
import os
import queue
import shutil
import subprocess
import sys
import threading
import time

from qvd_device import Device

SKIP = 77
SERIAL = 470007002  # its own, so its loopback address meets no other test's
FIELDS = ["tcp.srcport", "tcp.dstport", "mbtcp.trans_id", "mbtcp.len", "modbus.func_code",
          "modbus.reference_num", "modbus.word_cnt", "modbus.byte_cnt"]


def skip(reason):
    print(f"SKIP: {reason}")
    return SKIP


def lines_of(stream):
    """A queue that receives the stream's lines as they come, then None."""
    q = queue.Queue()

    def pump():
        for line in stream:
            q.put(line.rstrip("\n"))
        q.put(None)

    threading.Thread(target=pump, daemon=True).start()
    return q


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qvd-device", required=True)
    parser.add_argument("--raw-packet-demo", required=True)
    args = parser.parse_args()
    if os.geteuid() != 0:
        return skip("capturing on the loopback interface needs root")
    if not shutil.which("tshark"):
        return skip("tshark is not installed")

    with Device(args.qvd_device, SERIAL) as device:
        os.unlink(device.usb)  # without its USB socket, ANY falls back to Ethernet
        # The device serves on a free port, not 502. The Modbus/TCP port
        # preference decodes it and tells requests (to it) from responses;
        # with "decode as" alone the Modbus fields would stay empty.
        tshark = subprocess.Popen(
            ["tshark", "-i", "lo", "-f", f"host {device.ip} and tcp port {device.port}",
             "-o", f"mbtcp.tcp.port:{device.port}", "-l", "-Y", "mbtcp && !_ws.malformed",
             "-T", "fields", "-E", "separator=,"] + [a for f in FIELDS for a in ("-e", f)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=dict(os.environ, TMPDIR=device.dir))
        try:
            # "Capturing on" comes when dumpcap is launched, "Capture started"
            # once it captures.
            errors, said = lines_of(tshark.stderr), []
            while not said or "Capture started" not in said[-1]:
                try:
                    line = errors.get(timeout=30)
                except queue.Empty:
                    line = None
                if line is None:
                    return skip("tshark did not start capturing on lo: " + " / ".join(said))
                said.append(line)

            demo = subprocess.run([args.raw_packet_demo], input="\n", env=device.env,
                                  capture_output=True, text=True, timeout=60)
            if demo.returncode != 0 or "QVD_ctETHERNET" not in demo.stdout:
                print(demo.stdout, demo.stderr, sep="\n")
                print(f"FAIL: raw_packet_demo did not run over Ethernet (status {demo.returncode})")
                return 1

            # Each side's first Modbus packet of the program's own exchange
            # (the library reads the firmware version at the open before it):
            # the capture may deliver them late.
            packets, decoded = {}, lines_of(tshark.stdout)
            deadline = time.monotonic() + 30
            while len(packets) < 2:
                try:
                    line = decoded.get(timeout=max(0.0, deadline - time.monotonic()))
                except queue.Empty:
                    break
                if line is None:
                    break
                row = dict(zip(FIELDS, line.split(",")))
                if row["mbtcp.trans_id"] != "4660":
                    continue
                to_device = row["tcp.dstport"] == str(device.port)
                packets.setdefault("request" if to_device else "response", row)
        finally:
            tshark.terminate()
            tshark.wait()

    expected = {
        "request": {"mbtcp.trans_id": "4660", "mbtcp.len": "6", "modbus.func_code": "3",
                    "modbus.reference_num": "0", "modbus.word_cnt": "2"},
        "response": {"mbtcp.trans_id": "4660", "mbtcp.len": "7", "modbus.func_code": "3",
                     "modbus.byte_cnt": "4"},
    }
    failed = False
    for side, want in expected.items():
        got = packets.get(side)
        if got is None:
            print(f"FAIL: the capture holds no valid Modbus/TCP {side}")
            failed = True
            continue
        for field, value in want.items():
            if got[field] != value:
                print(f"FAIL: {side} {field} is {got[field]!r}, expected {value!r}")
                failed = True
    if not failed:
        print("decoded: request", packets["request"], "response", packets["response"])
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
