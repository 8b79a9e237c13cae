#!/usr/bin/python3
"""Every example program answers -h and --help with what it does and what it
changes on a device, and exits without opening one: with no device to find
it still ends with its help status, and with a device there, the device's
trace shows no request.

Usage: help_test.py --bin-dir DIR --qvd-device PATH
"""

import argparse
import concurrent.futures
import os
import subprocess
import sys
import tempfile

# program, exit status of --help, words its text holds. Programs that write
# power-up settings say so and name them.
POWER_UP = "Power-up settings, kept across restarts"
PROGRAMS = [
    ("read_by_name", 0, ["SERIAL_NUMBER", "Nothing."]),
    ("multi_read_by_name", 0, ["PRODUCT_ID", "Nothing."]),
    ("multi_write_by_name", 0, ["DAC0", "TEST_UINT16", "no power-up setting"]),
    ("read_by_address", 0, ["60028", "Nothing."]),
    ("multi_read_by_address", 0, ["FIRMWARE_VERSION", "Nothing."]),
    ("write_by_address", 0, ["DAC0", "no power-up setting"]),
    ("multi_write_by_address", 0, ["55110", "no power-up setting"]),
    ("names_batch_demo", 0, ["batch", "no power-up setting"]),
    ("addresses_batch_demo", 0, ["addresses", "no power-up setting"]),
    ("analog_read_demo", 0, ["AIN0", "Nothing."]),
    ("analog_read_configured", 0, ["AIN0_RANGE", "no power-up setting"]),
    ("digital_read_demo", 0, ["FIO0", "FIO4 on an N2"]),
    ("digital_write_demo", 0, ["low", "no power-up setting"]),
    ("name_lookup_demo", 0, ["Opens no device"]),
    ("raw_packet_demo", 0, ["raw Modbus TCP request"]),
    ("feedback_frames_demo", 0, ["feedback", "DAC0"]),
    ("runtime_binding_demo", 0, ["at run time"]),
    ("device_scan", 0, ["Opens no device"]),
    ("simple_stream_demo", 0, ["AIN0 and AIN1", "No power-up setting"]),
    ("sequential_stream_demo", 0, ["AIN0 to AIN7"]),
    ("callback_stream_demo", 0, ["callback"]),
    ("output_stream_demo", 0, ["stream-out channel 0"]),
    ("output_stream_update", 0, ["1.23"]),
    ("stream_in_out_demo", 0, ["DAC0 and DAC1"]),
    ("burst_demo", 0, ["Usage: burst_demo STREAM_NUM_SCANS", "burst"]),
    ("burst_check", 0, ["five bursts"]),
    ("clocked_stream_demo", 0, ["external stream clock", "Refuses an N2"]),
    ("clocked_stream_check", 0, ["external stream clock"]),
    ("triggered_stream_demo", 0, ["edge on DIO0"]),
    ("ethernet_settings_show", 0, ["Ethernet", "Nothing."]),
    ("ethernet_settings_set", 0, [POWER_UP, "ETHERNET_IP_DEFAULT"]),
    ("ethernet_mac_show", 0, ["MAC"]),
    ("wifi_settings_show", 0, ["WIFI_STATUS", "1 when the device has no WiFi"]),
    ("wifi_settings_set", 0, [POWER_UP, "WIFI_SSID_DEFAULT", "WIFI_PASSWORD_DEFAULT"]),
    ("wifi_signal_show", 0, ["WIFI_RSSI"]),
    ("wifi_mac_show", 0, ["MAC"]),
    ("watchdog_settings_show", 0, ["watchdog", "Nothing."]),
    ("watchdog_settings_set", 0, [POWER_UP, "WATCHDOG_*_DEFAULT"]),
    ("power_settings_set", 0, [POWER_UP, "POWER_WIFI_DEFAULT 0"]),
    ("device_name_show", 0, ["DEVICE_NAME_DEFAULT", "Nothing."]),
    ("device_name_set", 0, ["kept across restarts", "DEVICE_NAME_DEFAULT"]),
    ("library_settings_show", 0, ["Opens no device"]),
    ("timeout_demo", 0, ["timed out"]),
    ("calibration_dump", 0, ["calibration"]),
    ("onewire_demo", 0, ["DS1822"]),
    ("serial_loopback_check", 0, ["UART"]),
    ("script_upload_demo", 0, ["Lua", "LUA_DEBUG_ENABLE_DEFAULT"]),
    ("pwm_counter_demo", 0, ["PWM", "DIO18"]),
    ("thermocouple_demo", 0, ["thermocouple"]),
    ("roundtrip_bench", 0, ["1000 times"]),
    ("loop_bench", 0, ["1000 batches"]),
    ("reboot_check", 0, ["SYSTEM_REBOOT", "The device restarts"]),
    ("reconnect_check", 0, ["reconnect", "end of its input"]),
    # Its command line is its own: --help prints the usage, status 1.
    ("network_setup", 1, ["A program to configure your N6 for TCP connections", "--ethernet"]),
]


def check(args, program, status, words):
    """What is wrong with program's help, as a list of texts."""
    path = os.path.join(args.bin_dir, program)
    faults = []
    with tempfile.TemporaryDirectory(prefix="qvd-help-") as work:
        devices = os.path.join(work, "devices")
        os.makedirs(devices)
        trace = os.path.join(work, "trace.log")
        env = dict(os.environ, QVD_DEVICE_DIR=devices)
        runs = {
            # No device to find: a program that tried to open one would fail.
            "-h": [path, "-h"],
            # A device there, traced: an open would leave a request in it.
            "--help": [args.qvd_device, "run", "--trace", trace, "--", path, "--help"],
        }
        outputs = {}
        for flag, command in runs.items():
            r = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=env, cwd=work, timeout=60)
            out = r.stdout.decode(errors="replace")
            outputs[flag] = out
            if r.returncode != status:
                faults.append(f"{flag}: exit status {r.returncode}, expected {status}")
            # Words as they read, wherever the text breaks its lines.
            flowing = " ".join(out.split())
            for word in words + ([f"Usage: {program}", "Changes on the device:"]
                                 if status == 0 else []):
                if word not in flowing:
                    faults.append(f"{flag}: no {word!r} in:\n{out}")
        if outputs["-h"] != outputs["--help"]:
            faults.append("-h and --help print different texts")
        with open(trace) as f:
            requests = [line for line in f if not line.startswith("#")]
        if requests:
            faults.append("--help reached the device:\n" + "".join(requests))
    return faults


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--qvd-device", required=True)
    args = parser.parse_args()
    # The programs run in scratch directories.
    args.bin_dir, args.qvd_device = map(os.path.abspath, (args.bin_dir, args.qvd_device))
    failed = False
    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        results = pool.map(lambda row: (row[0], check(args, *row)), PROGRAMS)
        for program, faults in results:
            for fault in faults:
                print(f"{program} {fault}")
                failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
