"""The quvanem package against qvd-device's default N6 bench, whose DAC0 is
wired to AIN0 and DAC1 to AIN1."""

import json
import os
import threading

import numpy as np
import pytest

import quvanem
from conftest import SOURCE_DIR

# The DACs' values come back through 16-bit input counts.
VOLTS = dict(abs=0.005)

# The result codes' documented names and texts.
ERRORS = {e["name"]: e for e in json.loads(
    (SOURCE_DIR / "protocol" / "data" / "qvd_map.json").read_text())["errors"]}


def test_reads_and_writes_follow_the_wiring(dev):
    dev.write("DAC0", 2.5)
    value = dev.read("AIN0")
    assert isinstance(value, float)
    assert value == pytest.approx(2.5, **VOLTS)

    dev.write({"DAC0": 1.0, "DAC1": 4.25})
    assert dev.read(["AIN0", "AIN1"]) == pytest.approx([1.0, 4.25], **VOLTS)
    assert dev.read(["DAC1", "DAC0"]) == pytest.approx([4.25, 1.0], **VOLTS)

    # A string register reads as text.
    dev.write("DEVICE_NAME_DEFAULT", "bench-7")
    assert dev.read("DEVICE_NAME_DEFAULT") == "bench-7"


def test_list_devices_and_info(device, dev):
    found = quvanem.list_devices()
    assert {(d.type, d.connection, d.serial) for d in found} == {
        (quvanem.DeviceType.N6, quvanem.ConnectionType.USB, device.serial),
        (quvanem.DeviceType.N6, quvanem.ConnectionType.ETHERNET, device.serial)}
    for d in found:
        if d.connection == quvanem.ConnectionType.USB:
            assert d.address is None
        else:
            assert d.address.count(".") == 3
    assert quvanem.list_devices(type="N2") == []

    info = dev.info
    assert (info.type, info.connection, info.serial) == (
        quvanem.DeviceType.N6, quvanem.ConnectionType.USB, device.serial)
    with quvanem.open(type="N6", connection="ETHERNET", identifier=device.serial) as lan:
        assert lan.info.connection == quvanem.ConnectionType.ETHERNET


def test_stream_follows_the_wiring(dev):
    dev.write({"DAC0": 1.5, "DAC1": 3.0})
    blocks = []
    for block in dev.stream(["AIN0", "AIN1"], rate=1000, scans_per_read=100):
        blocks.append(block)
        if len(blocks) == 2:
            dev.write("DAC0", 4.0)  # while it streams
        if len(blocks) > 2 and np.allclose(block.data, [4.0, 3.0], atol=VOLTS["abs"]):
            break
        assert len(blocks) < 100, "the stream never showed the new DAC0"
    assert dev.read("STREAM_ENABLE") == 0

    for i, block in enumerate(blocks):
        assert block.data.shape == (100, 2)
        assert block.channels == ("AIN0", "AIN1")
        assert block.first_scan == 100 * i
        assert block.skipped == 0
        assert block.scan_rate == pytest.approx(1000)
        assert block.device_backlog >= 0 and block.host_backlog >= 0
    data = np.concatenate([b.data for b in blocks])
    assert np.allclose(data[:200], [1.5, 3.0], atol=VOLTS["abs"])
    assert np.allclose(data[:, 1], 3.0, atol=VOLTS["abs"])
    # AIN0 goes from the old value to the new once, and stays there.
    new = np.isclose(data[:, 0], 4.0, atol=VOLTS["abs"])
    assert (new | np.isclose(data[:, 0], 1.5, atol=VOLTS["abs"])).all()
    first = new.argmax()
    assert new[first:].all()


def test_overflow_shows_up_as_nan(device, dev):
    # A buffer of 64 two-channel scans fills in 64 ms at 1000 Hz, so a stalled
    # stream channel makes the device skip scans.
    dev.write({"STREAM_BUFFER_SIZE_BYTES": 256, "DAC0": 2.0, "DAC1": 0.5})
    with dev.stream(["AIN0", "AIN1"], rate=1000, scans_per_read=50) as stream:
        blocks = iter(stream)
        assert next(blocks).skipped == 0
        device.control("stall-stream", "300")
        for _ in range(200):  # 10 s of blocks
            block = next(blocks)
            if block.skipped:
                break
        else:
            pytest.fail("no scan was skipped")
    nan_rows = np.isnan(block.data).all(axis=1)
    assert (np.isnan(block.data).any(axis=1) == nan_rows).all()  # skipped scans are whole
    assert nan_rows.sum() == block.skipped
    assert np.allclose(block.data[~nan_rows], [2.0, 0.5], atol=VOLTS["abs"])
    assert dev.read("STREAM_ENABLE") == 0


@pytest.mark.parametrize("action, name", [
    (lambda d: d.read("AIN99"), "QVDE_INVALID_NAME"),
    (lambda d: d.read(["AIN0", "NO_SUCH"]), "QVDE_INVALID_NAME"),
    (lambda d: d.write("SERIAL_NUMBER", 1), "QVDE_REGISTER_READ_ONLY"),
    (lambda d: d.write({"DAC0": 1.0, "AIN0_RANGE": 99}), "QVDE_VALUE_OUT_OF_RANGE"),
    (lambda d: d.stream(["AIN0"], rate=1000000, scans_per_read=10),
     "QVDE_STREAM_SCAN_RATE_TOO_HIGH"),
    (lambda d: d.stream(["DAC0"], rate=100, scans_per_read=10),
     "QVDE_STREAM_ADDRESS_NOT_STREAMABLE"),
])
def test_errors_carry_code_name_and_text(dev, action, name):
    with pytest.raises(quvanem.Error) as caught:
        action(dev)
    expected = ERRORS[name]
    assert (caught.value.code, caught.value.name, caught.value.text) == (
        expected["code"], expected["name"], expected["text"])
    assert name in str(caught.value)


def test_open_errors(device):
    with pytest.raises(quvanem.Error) as caught:
        quvanem.open(identifier=device.serial + 1)
    assert caught.value.name == "QVDE_DEVICE_NOT_FOUND"
    assert caught.value.code == ERRORS["QVDE_DEVICE_NOT_FOUND"]["code"]
    with pytest.raises(ValueError, match="unknown DeviceType 'N7'"):
        quvanem.open(type="N7")


def test_rounded_write_warns(dev):
    with pytest.warns(quvanem.DeviceWarning) as caught:
        dev.write("AIN0_NEGATIVE_CH", 198.6)
    assert caught[0].message.name == "QVDW_VALUE_ROUNDED"
    assert dev.read("AIN0_NEGATIVE_CH") == 199


class Boom(Exception):
    pass


def raise_in_loop(dev):
    for block in dev.stream(["AIN0"], rate=1000, scans_per_read=20):
        raise Boom


def raise_in_with(dev):
    with dev.stream(["AIN0"], rate=1000, scans_per_read=20):
        raise Boom


@pytest.mark.parametrize("how", [raise_in_loop, raise_in_with])
def test_exception_in_the_loop_stops_the_stream(dev, how):
    dev.write("DAC0", 3.5)
    with pytest.raises(Boom):
        how(dev)
    assert dev.read("STREAM_ENABLE") == 0
    # And the handle is free for the next stream.
    with dev.stream(["AIN0"], rate=1000, scans_per_read=20) as stream:
        assert np.allclose(stream.read().data, 3.5, atol=VOLTS["abs"])


def test_close_from_another_thread_ends_the_loop(dev):
    stream = dev.stream(["AIN0"], rate=1000, scans_per_read=20)
    closer = None
    for block in stream:
        if closer is None:
            closer = threading.Thread(target=stream.close)
            closer.start()
    closer.join()
    assert not stream.running
    assert dev.read("STREAM_ENABLE") == 0


def test_one_stream_at_a_time(dev):
    with dev.stream(["AIN0"], rate=100, scans_per_read=10):
        with pytest.raises(quvanem.Error) as caught:
            dev.stream(["AIN1"], rate=100, scans_per_read=10)
        assert caught.value.name == "QVDE_STREAM_ALREADY_RUNNING"
        assert dev.read("STREAM_ENABLE") == 1
    assert dev.read("STREAM_ENABLE") == 0


def test_version_is_the_projects():
    expected = os.environ.get("QUVANEM_PROJECT_VERSION")
    if not expected:
        pytest.skip("run by ctest, which passes the project's version")
    assert quvanem.__version__ == expected
