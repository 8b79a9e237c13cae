"""The front panel in a real browser: Debian's chromium, headless, driven by
chromedriver through selenium, against a running qvd-device. Every wait is
for a condition, with a limit."""

import argparse
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    WebDriverWait = None

# Debian's by default; elsewhere the one on PATH, or the settings.
CHROMIUM = os.environ.get("QVD_CHROMIUM") or shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = (os.environ.get("QVD_CHROMEDRIVER") or shutil.which("chromedriver")
                or "/usr/bin/chromedriver")
PATIENCE = 10  # seconds: a generous limit for what must come
SERIAL = 470000077
READY = re.compile(r" ready: usb (\S+), ethernet (127\.[\d.]+):(\d+), streams \S+ "
                   r"(127\.[\d.]+):(\d+).*, panel (http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+))$")
ARGS = None

REGS = {}  # name: (address, struct format), from the register map
FORMATS = {"FLOAT32": "f", "UINT32": "I", "INT32": "i", "UINT16": "H"}
WORDS = {"FLOAT32": 2, "UINT32": 2, "INT32": 2, "UINT16": 1}


def load_map(path):
    with open(path) as f:
        for r in json.load(f)["registers"]:
            if r["type"] not in FORMATS:
                continue
            family = re.fullmatch(r"(.*)#\((\d+):(\d+)\)(.*)", r["name"])
            if not family:
                REGS[r["name"]] = (r["address"], FORMATS[r["type"]])
                continue
            stride = r.get("stride", WORDS[r["type"]])
            for i in range(int(family.group(2)), int(family.group(3)) + 1):
                REGS[family.group(1) + str(i) + family.group(4)] = (
                    r["address"] + (i - int(family.group(2))) * stride, FORMATS[r["type"]])


def _die_with_parent():
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class Modbus:
    """Plain Modbus TCP, function 3 and 16, as any program would speak it."""

    def __init__(self, ip, port):
        self.sock = socket.create_connection((ip, port), timeout=PATIENCE)
        self.tid = 0

    def _exchange(self, pdu):
        self.tid += 1
        self.sock.sendall(struct.pack(">HHHB", self.tid, 0, len(pdu) + 1, 1) + pdu)
        head = self._read(7)
        return self._read(struct.unpack(">H", head[4:6])[0] - 1)

    def _read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("closed by the device")
            data += chunk
        return data

    def write(self, name, value):
        address, kind = REGS[name]
        data = struct.pack(">" + kind, value)
        if kind == "H":
            data = struct.pack(">H", value)
        reply = self._exchange(struct.pack(">BHHB", 16, address, len(data) // 2, len(data)) + data)
        assert reply[0] == 16, f"write {name} refused: {reply!r}"

    def read(self, name, count=None):
        address, kind = REGS[name]
        words = count or struct.calcsize(kind) // 2
        reply = self._exchange(struct.pack(">BHH", 3, address, words))
        assert reply[0] == 3, f"read {name} refused: {reply!r}"
        return reply[2:] if count else struct.unpack(">" + kind, reply[2:2 + 2 * words])[0]

    def close(self):
        self.sock.close()


class Panel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="qvd-panel-browser-")
        env = dict(os.environ, QVD_DEVICE_DIR=os.path.join(cls.dir, "devices"))
        os.mkdir(env["QVD_DEVICE_DIR"])
        cls.env = env
        cls.device = subprocess.Popen(
            [ARGS.qvd_device, "--serial", str(SERIAL), "--port", "0", "--panel",
             "--trace", os.path.join(cls.dir, "trace.log"),
             "--state", os.path.join(cls.dir, "power-up.json")],
            stdout=subprocess.PIPE, text=True, env=env, preexec_fn=_die_with_parent)
        line = cls.device.stdout.readline().rstrip("\n")
        ready = READY.search(line)
        if not ready:
            cls.device.terminate()
            raise RuntimeError(f"qvd-device did not get ready: {line!r}")
        cls.ip, cls.port = ready.group(2), int(ready.group(3))
        cls.stream_ip, cls.stream_port = ready.group(4), int(ready.group(5))
        cls.url, cls.panel_port, cls.token = ready.group(6), int(ready.group(7)), ready.group(8)
        cls.origin = f"http://127.0.0.1:{cls.panel_port}"

        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--window-size=1400,1150",
                     # a container's /dev/shm may be too small for its pages
                     "--disable-dev-shm-usage",
                     "--user-data-dir=" + os.path.join(cls.dir, "chromium")]:
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # chromium's sandbox refuses root
        cls.browser = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER),
                                       options=options)
        cls.browser.get(cls.url)
        cls.wait_for(lambda b: int(b.execute_script("return document.body.dataset.frames || 0")) > 0)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.device.terminate()
        cls.device.wait()
        cls.device.stdout.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def wait_for(cls, condition, limit=PATIENCE):
        return WebDriverWait(cls.browser, limit, poll_frequency=0.01).until(condition)

    def element(self, id_):
        return self.browser.find_element(By.ID, id_)

    def text(self, id_):
        return self.element(id_).text

    def modbus(self):
        m = Modbus(self.ip, self.port)
        self.addCleanup(m.close)
        return m

    def test_page_shows_the_device_and_a_screenshot_is_taken(self):
        self.assertIn("qvd-device front panel", self.browser.title)
        self.assertEqual(self.text(f"state-{SERIAL}"), "present")
        status = self.text(f"status-{SERIAL}")
        self.assertIn("N6 (product 7)", status)
        self.assertIn(f"{self.ip}:{self.port}", status)
        # The default bench wires DAC0 to AIN0: a level goes round the wire.
        m = self.modbus()
        m.write("DAC0", 1.5)
        self.wait_for(lambda b: abs(float(self.text(f"v-{SERIAL}-AIN0") or 0) - 1.5) < 0.01)
        self.assertEqual(self.browser.execute_script("return document.scripts.length"), 1)
        # The trace's tail: the write just made.
        self.wait_for(lambda b: "write-multiple DAC0@1000=1.5 -> ok" in self.text(f"trace-{SERIAL}"))
        self.screenshot("panel-loaded.png")

    def screenshot(self, name):
        os.makedirs(ARGS.artifacts, exist_ok=True)
        self.assertTrue(self.browser.save_screenshot(os.path.join(ARGS.artifacts, name)))

    def test_a_register_written_over_modbus_shows_within_200_ms(self):
        m = self.modbus()
        cell = f"v-{SERIAL}-DAC1"
        m.write("DAC1", 0.25)
        self.wait_for(lambda b: self.text(cell) == "0.25")
        # The page itself notes when the new value arrives, on the same clock
        # as the write's, so that the browser's polling does not count.
        self.browser.execute_script("""
            const cell = document.getElementById(arguments[0]);
            window.seen = 0;
            new MutationObserver(() => {
                if (cell.textContent === "3.75" && !window.seen) window.seen = Date.now();
            }).observe(cell, {childList: true, characterData: true, subtree: true});""", cell)
        written = time.time() * 1000
        m.write("DAC1", 3.75)
        seen = self.wait_for(lambda b: b.execute_script("return window.seen"))
        if ARGS.latency_ms:
            self.assertLessEqual(seen - written, ARGS.latency_ms)

    def test_a_value_edited_on_the_page_reads_back_over_modbus(self):
        edit = self.element(f"e-{SERIAL}-DAC0")
        edit.clear()
        edit.send_keys("2.125", Keys.ENTER)
        self.wait_for(lambda b: edit.get_attribute("data-result") == "ok")
        self.assertEqual(self.modbus().read("DAC0"), 2.125)
        self.wait_for(lambda b: "panel write-multiple DAC0@1000=2.125 -> ok" in
                      self.text(f"trace-{SERIAL}"))
        # What Modbus refuses, the page is refused too, and says why.
        edit = self.element(f"e-{SERIAL}-AIN0_RANGE")
        edit.clear()
        edit.send_keys("99", Keys.ENTER)
        self.wait_for(lambda b: edit.get_attribute("data-result") == "refused")
        self.assertIn("AIN0_RANGE: ", self.text(f"msg-{SERIAL}"))
        # Text from the device is shown as text, never taken for markup.
        name = '<img src=x id=injected>&amp;"'
        edit = self.element(f"e-{SERIAL}-DEVICE_NAME_DEFAULT")
        self.browser.execute_script("arguments[0].closest('details').open = true", edit)
        edit.clear()
        edit.send_keys(name, Keys.ENTER)
        cell = f"v-{SERIAL}-DEVICE_NAME_DEFAULT"
        self.wait_for(lambda b: self.text(cell) == name)
        self.assertEqual(self.browser.find_elements(By.ID, "injected"), [])

    def run_program(self):
        return subprocess.run([ARGS.read_by_name], env=self.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, text=True, timeout=60)

    def test_unplug_makes_a_programs_read_fail_and_replug_brings_it_back(self):
        self.assertEqual(self.run_program().returncode, 0)
        self.element(f"unplug-{SERIAL}").click()
        self.wait_for(lambda b: self.text(f"state-{SERIAL}") == "unplugged")
        gone = self.run_program()
        self.assertNotEqual(gone.returncode, 0)
        self.assertNotIn("SERIAL_NUMBER: ", gone.stdout)
        self.element(f"replug-{SERIAL}").click()
        self.wait_for(lambda b: self.text(f"state-{SERIAL}") == "present")
        back = self.run_program()
        self.assertEqual(back.returncode, 0, back.stdout)
        self.assertIn(f"SERIAL_NUMBER: {SERIAL}", back.stdout)

    def request(self, path, headers, data=None):
        request = urllib.request.Request(f"http://127.0.0.1:{self.panel_port}{path}", data=data,
                                         headers=headers)
        try:
            with urllib.request.urlopen(request, timeout=PATIENCE) as r:
                return r.status
        except urllib.error.HTTPError as e:
            return e.code

    def test_no_token_or_a_foreign_origin_is_refused(self):
        token = {"X-Panel-Token": self.token}
        self.assertEqual(self.request("/api/layout", token), 200)
        self.assertEqual(self.request("/api/layout", {}), 401)
        self.assertEqual(self.request("/", {}), 401)
        self.assertEqual(self.request("/api/layout", dict(token, Origin="http://example.com")), 403)
        body = b'{"serial": %d, "command": ["unplug"]}' % SERIAL
        self.assertEqual(self.request("/api/control", dict(
            token, Origin="http://example.com", **{"Content-Type": "application/json"}), body), 403)
        self.assertEqual(self.text(f"state-{SERIAL}"), "present")
        # A page of another origin in the browser cannot read the panel either.
        self.browser.switch_to.new_window("tab")
        try:
            self.browser.get(f"http://localhost:{self.panel_port}/api/layout")
            self.assertIn("token", self.browser.find_element(By.TAG_NAME, "body").text)
        finally:
            self.browser.close()
            self.browser.switch_to.window(self.browser.window_handles[0])

    def test_a_streams_plot_moves(self):
        m = self.modbus()
        token = m.read("STREAM_CHANNEL_TOKEN0", count=8)
        channel = socket.create_connection((self.stream_ip, self.stream_port), timeout=PATIENCE)
        self.addCleanup(channel.close)
        channel.sendall(token)
        taking = threading.Event()

        def take():  # what a program's stream reader does, without looking
            try:
                while channel.recv(65536):
                    taking.set()
            except OSError:
                pass

        threading.Thread(target=take, daemon=True).start()
        m.write("STREAM_SCANRATE_HZ", 1000.0)
        m.write("STREAM_NUM_ADDRESSES", 1)
        m.write("STREAM_SCANLIST_ADDRESS0", 0)
        m.write("STREAM_ENABLE", 1)
        self.addCleanup(lambda: m.write("STREAM_ENABLE", 0))
        plot = self.element(f"stream-plot-{SERIAL}")
        self.wait_for(lambda b: int(plot.get_attribute("data-scans") or 0) > 0)
        first = self.browser.execute_script("return arguments[0].toDataURL()", plot)
        frames = int(plot.get_attribute("data-frames") or 0)
        for level in (0.5, 4.5, 2.0):
            m.write("DAC0", level)
        self.wait_for(lambda b: int(plot.get_attribute("data-frames") or 0) >= frames + 3)
        self.assertNotEqual(self.browser.execute_script("return arguments[0].toDataURL()", plot),
                            first)
        self.assertTrue(taking.is_set())
        self.assertIn("running at 1000 scans/s", self.text(f"status-{SERIAL}"))
        self.assertIn("stream 1", self.text(f"status-{SERIAL}"))
        self.screenshot("panel.png")


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--qvd-device", required=True)
    p.add_argument("--read-by-name", required=True)
    p.add_argument("--artifacts", required=True, help="where the screenshots go")
    p.add_argument("--map", required=True)
    p.add_argument("--latency-ms", type=float, default=200,
                   help="how soon a value written over Modbus must show (0: only that it does)")
    ARGS, rest = p.parse_known_args()
    load_map(ARGS.map)
    if WebDriverWait is None or not (os.access(CHROMIUM, os.X_OK) and os.access(CHROMEDRIVER, os.X_OK)):
        print("chromium, chromedriver or python3-selenium is missing (tools/install-deps)")
        # CI installs them: there, a skip would hide a browser test that never ran.
        sys.exit(1 if os.environ.get("CI") else 77)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
