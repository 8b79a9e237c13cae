"""Devices, registers and streams over libQuvaneM."""

from __future__ import annotations

import ctypes
import enum
import threading
import weakref
from dataclasses import dataclass
from typing import Iterator, List, Mapping, Optional, Sequence, Tuple, Union, overload

import numpy as np

from . import _library as L


class DeviceType(enum.IntEnum):
    """Device types, as ``QVD_Open`` takes them."""
    DEMO = -4  # the in-process emulated device
    ANY = 0
    N2 = 4
    N6 = 7
    NSERIES = 84
    VORDO = 200


class ConnectionType(enum.IntEnum):
    """Connection types, as ``QVD_Open`` takes them."""
    ANY = 0
    USB = 1
    TCP = 2
    ETHERNET = 3
    WIFI = 4
    NETWORK_UDP = 5
    ETHERNET_UDP = 6
    WIFI_UDP = 7
    NETWORK_ANY = 8
    ETHERNET_ANY = 9
    WIFI_ANY = 10


TypeArg = Union[str, int]

# The value the library puts in every sample of a scan the device skipped.
SKIPPED_SCAN_PLACEHOLDER = -9999.0
_QVD_STRING = 98
_QVDE_STREAM_NOT_RUNNING = 2620
_QVDE_STREAM_BURST_COMPLETE = 2944
_MAX_FOUND = 1024


def _number(value: TypeArg, kind: type, prefix: str) -> int:
    """A device or connection type from its enum, number or name ("N6",
    "QVD_dtN6", "usb"); unknown numbers are left for the library to judge."""
    if isinstance(value, int):
        return int(value)
    if not isinstance(value, str):
        raise TypeError(f"{kind.__name__} must be a name or a number, not {value!r}")
    name = value.strip().upper()
    if name.startswith(prefix):
        name = name[len(prefix):]
    try:
        return int(kind[name.replace("-", "_")])
    except KeyError:
        names = ", ".join(m.name for m in kind)
        raise ValueError(f"unknown {kind.__name__} {value!r}; one of {names}") from None


def _as_enum(kind: type, value: int) -> Union[enum.IntEnum, int]:
    try:
        return kind(value)
    except ValueError:
        return value


def _ip_text(number: int) -> Optional[str]:
    if number == 0:
        return None
    buf = ctypes.create_string_buffer(L.IPV4_STRING_SIZE)
    L.lib().QVD_NumberToIP(number & 0xFFFFFFFF, buf)
    return buf.value.decode()


@dataclass(frozen=True)
class DeviceInfo:
    """A device connection: its type, connection type, serial number and
    IPv4 address (None over USB). ``port`` and ``max_packet_bytes`` are
    known for an open device only (``Device.info``)."""
    type: Union[DeviceType, int]
    connection: Union[ConnectionType, int]
    serial: int
    address: Optional[str]
    port: Optional[int] = None
    max_packet_bytes: Optional[int] = None


def list_devices(type: TypeArg = "ANY", connection: TypeArg = "ANY") -> List[DeviceInfo]:
    """The device connections the library finds (one entry per device and
    interface), without opening any."""
    dt = _number(type, DeviceType, "QVD_DT")
    ct = _number(connection, ConnectionType, "QVD_CT")
    arrays = [(ctypes.c_int * _MAX_FOUND)() for _ in range(4)]
    found = ctypes.c_int(0)
    rc = L.lib().QVD_ListAllExtended(dt, ct, 0, None, None, _MAX_FOUND, ctypes.byref(found),
                                     *arrays, None)
    L.check(rc, "QVD_ListAllExtended")
    types, connections, serials, ips = arrays
    return [DeviceInfo(_as_enum(DeviceType, types[i]), _as_enum(ConnectionType, connections[i]),
                       serials[i], _ip_text(ips[i])) for i in range(min(found.value, _MAX_FOUND))]


def open(type: TypeArg = "ANY", connection: TypeArg = "ANY",
         identifier: Union[str, int, None] = "ANY") -> "Device":
    """Opens a device and returns it; use it as a context manager so that it
    is closed at the end::

        with quvanem.open(type="N6", connection="USB") as dev:
            print(dev.read("AIN0"))

    type: "ANY", "N2", "N6", ... (or a DeviceType); connection: "ANY" (USB,
    then Ethernet, then WiFi), "USB", "ETHERNET", "WIFI"; identifier: "ANY",
    a serial number, an IPv4 address or the device's name (None: "ANY").
    Raises Error (``QVDE_DEVICE_NOT_FOUND``, ...) when none can be opened."""
    dt = _number(type, DeviceType, "QVD_DT")
    ct = _number(connection, ConnectionType, "QVD_CT")
    handle = ctypes.c_int(0)
    text = "ANY" if identifier is None else str(identifier)
    rc = L.lib().QVD_Open(dt, ct, text.encode(), ctypes.byref(handle))
    L.check(rc, "QVD_Open")
    return Device(handle.value)


def _names_array(names: Sequence[str]) -> "ctypes.Array[ctypes.c_char_p]":
    return (ctypes.c_char_p * len(names))(*[n.encode() for n in names])


def _name_list(names: Union[str, Sequence[str]], what: str) -> List[str]:
    if isinstance(names, str):
        return [names]
    names = list(names)
    if not names or not all(isinstance(n, str) for n in names):
        raise TypeError(f"{what} takes a register name or a non-empty list of names")
    return names


class Device:
    """An open device. Made by ``quvanem.open()``; closed by ``close()`` or at
    the end of a ``with`` block."""

    def __init__(self, handle: int) -> None:
        self._handle: Optional[int] = handle
        # Weak, so that a stream nobody holds any more is stopped when it goes.
        self._stream: Optional[weakref.ref] = None
        self._lock = threading.Lock()

    @property
    def handle(self) -> int:
        """The library's handle number (for calls this package does not wrap)."""
        if self._handle is None:
            raise ValueError("the device is closed")
        return self._handle

    @property
    def closed(self) -> bool:
        return self._handle is None

    def close(self) -> None:
        """Stops the device's stream, if any, and closes it. Closing twice is
        harmless."""
        with self._lock:
            handle, self._handle = self._handle, None
            stream, self._stream = self._stream, None
        if handle is None:
            return
        stream = stream() if stream is not None else None
        if stream is not None:
            stream._forget()
        # QVD_Close stops the handle's stream too.
        L.check(L.lib().QVD_Close(handle), "QVD_Close")

    def __enter__(self) -> "Device":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def __repr__(self) -> str:
        return f"<quvanem.Device handle={self._handle}>" if self._handle is not None \
            else "<quvanem.Device closed>"

    @property
    def info(self) -> DeviceInfo:
        """What the device is and how it is connected (no device traffic)."""
        v = [ctypes.c_int(0) for _ in range(6)]
        rc = L.lib().QVD_GetHandleInfo(self.handle, *[ctypes.byref(x) for x in v])
        L.check(rc, "QVD_GetHandleInfo")
        dt, ct, serial, ip, port, packet = (x.value for x in v)
        return DeviceInfo(_as_enum(DeviceType, dt), _as_enum(ConnectionType, ct), serial,
                          _ip_text(ip), port, packet)

    @overload
    def read(self, names: str) -> Union[float, str]: ...

    @overload
    def read(self, names: Sequence[str]) -> List[float]: ...

    def read(self, names: Union[str, Sequence[str]]) -> Union[float, str, List[float]]:
        """Reads one register by name (a float; a string register gives a
        str), or a list of them in as few packets as fit (a list of floats)."""
        lib = L.lib()
        if isinstance(names, str):
            address, dtype = ctypes.c_int(0), ctypes.c_int(0)
            L.check(lib.QVD_NameToAddress(names.encode(), ctypes.byref(address),
                                          ctypes.byref(dtype)), f"read {names}")
            if dtype.value == _QVD_STRING:
                buf = ctypes.create_string_buffer(L.STRING_MAX_SIZE + 1)
                L.check(lib.QVD_eReadNameString(self.handle, names.encode(), buf),
                        f"read {names}")
                return buf.value.decode(errors="replace")
            value = ctypes.c_double(0)
            L.check(lib.QVD_read_by_name(self.handle, names.encode(), ctypes.byref(value)),
                    f"read {names}")
            return value.value
        names = _name_list(names, "read")
        values = (ctypes.c_double * len(names))()
        error_address = ctypes.c_int(-1)
        rc = lib.QVD_multi_read_by_name(self.handle, len(names), _names_array(names), values,
                                        ctypes.byref(error_address))
        L.check(rc, "read " + " ".join(names),
                error_address.value if error_address.value >= 0 else None)
        return list(values)

    @overload
    def write(self, name: str, value: Union[float, str]) -> None: ...

    @overload
    def write(self, name: Mapping[str, float]) -> None: ...

    def write(self, name: Union[str, Mapping[str, float]],
              value: Union[float, str, None] = None) -> None:
        """Writes one register, ``write("DAC0", 2.5)`` (a str to a string
        register), or several in as few packets as fit,
        ``write({"DAC0": 1.0, "DAC1": 2.0})``. A value rounded to an integer
        register gives a DeviceWarning."""
        lib = L.lib()
        if isinstance(name, str):
            if value is None:
                raise TypeError("write(name, value) needs a value")
            if isinstance(value, str):
                rc = lib.QVD_eWriteNameString(self.handle, name.encode(), value.encode())
            else:
                rc = lib.QVD_eWriteName(self.handle, name.encode(), float(value))
            L.check(rc, f"write {name}")
            return
        if value is not None or not isinstance(name, Mapping) or not name:
            raise TypeError("write takes a name and a value, or a non-empty mapping of names "
                            "to values")
        names = list(name)
        values = (ctypes.c_double * len(names))(*[float(name[n]) for n in names])
        error_address = ctypes.c_int(-1)
        rc = lib.QVD_multi_write_by_name(self.handle, len(names), _names_array(names), values,
                                         ctypes.byref(error_address))
        L.check(rc, "write " + " ".join(names),
                error_address.value if error_address.value >= 0 else None)

    def stream(self, channels: Union[str, Sequence[str]], rate: float,
               scans_per_read: int) -> "Stream":
        """Starts a stream of the named channels at ``rate`` scans per second
        and returns it; iterate over it for StreamBlocks of ``scans_per_read``
        scans each::

            for block in dev.stream(["AIN0", "AIN1"], rate=1000, scans_per_read=500):
                print(block.data.mean(axis=0), block.device_backlog)
                if done: break

        The stream stops when the loop ends, by ``break`` or by an exception,
        or at the end of ``with dev.stream(...) as s:``. A device runs one
        stream at a time (Error ``QVDE_STREAM_ALREADY_RUNNING``)."""
        stream = Stream(self, _name_list(channels, "stream"), rate, scans_per_read)
        with self._lock:
            self._stream = weakref.ref(stream)
        return stream

    def _stream_ended(self, stream: "Stream") -> None:
        with self._lock:
            if self._stream is not None and self._stream() in (stream, None):
                self._stream = None


@dataclass(frozen=True, eq=False)
class StreamBlock:
    """One read of a stream.

    data: the samples, an array of ``scans x channels`` (float64), a row per
    scan in the order the channels were given; every sample of a scan that
    the device had to skip (its buffer overflowed) is NaN.
    channels: the names of the columns (stream-out entries carry no data).
    device_backlog: scans made by the device and not yet received.
    host_backlog: scans the library holds for the next reads.
    scan_rate: the rate the device uses, in scans per second.
    first_scan: the index of the block's first scan in the stream.
    skipped: how many of the block's scans were skipped (rows of NaN)."""
    data: np.ndarray
    channels: Tuple[str, ...]
    device_backlog: int
    host_backlog: int
    scan_rate: float
    first_scan: int
    skipped: int


class Stream:
    """A running stream: iterate over it for StreamBlocks. Stops at the end of
    the iteration (``break`` and exceptions too), at ``close()``, and at the
    end of a ``with`` block. Made by ``Device.stream``."""

    def __init__(self, device: Device, channels: List[str], rate: float,
                 scans_per_read: int) -> None:
        self._running = False
        self._stop_lock = threading.Lock()
        if scans_per_read < 1:
            raise ValueError("scans_per_read must be at least 1")
        lib = L.lib()
        n = len(channels)
        addresses = (ctypes.c_int * n)()
        L.check(lib.QVD_NamesToAddresses(n, _names_array(channels), addresses, None),
                "stream " + " ".join(channels))
        outputs = set()
        for i in range(4):
            a = ctypes.c_int(0)
            if lib.QVD_NameToAddress(f"STREAM_OUT{i}".encode(), ctypes.byref(a), None) == 0:
                outputs.add(a.value)
        self.channels: Tuple[str, ...] = tuple(
            c for c, a in zip(channels, addresses) if a not in outputs)
        self.scans_per_read = scans_per_read
        self._device = device
        self._handle = device.handle
        scan_rate = ctypes.c_double(rate)
        L.check(lib.QVD_eStreamStart(self._handle, scans_per_read, n, addresses,
                                     ctypes.byref(scan_rate)), "stream " + " ".join(channels))
        self.scan_rate: float = scan_rate.value
        """The rate the device uses, in scans per second."""
        self._running = True
        self._iterating = False
        self._scans = 0
        self._buffer = (ctypes.c_double * max(1, scans_per_read * len(self.channels)))()

    @property
    def running(self) -> bool:
        return self._running

    def read(self) -> Optional[StreamBlock]:
        """Waits for the next block (the whole of it); None once the stream has
        ended: after the last block of a burst, or when ``close()`` from
        another thread ended the wait."""
        if not self._running:
            raise ValueError("the stream is stopped")
        device_backlog, host_backlog = ctypes.c_int(0), ctypes.c_int(0)
        rc = L.lib().QVD_eStreamRead(self._handle, self._buffer, ctypes.byref(device_backlog),
                                     ctypes.byref(host_backlog))
        if rc == _QVDE_STREAM_BURST_COMPLETE or (rc == _QVDE_STREAM_NOT_RUNNING and
                                                 not self._running):
            return None
        L.check(rc, "stream read")
        data = np.ctypeslib.as_array(self._buffer).reshape(self.scans_per_read,
                                                           len(self.channels)).copy()
        placeholder = data == SKIPPED_SCAN_PLACEHOLDER
        data[placeholder] = np.nan
        block = StreamBlock(data, self.channels, device_backlog.value, host_backlog.value,
                            self.scan_rate, self._scans, int(placeholder.any(axis=1).sum()))
        self._scans += self.scans_per_read
        return block

    def __iter__(self) -> Iterator[StreamBlock]:
        if self._iterating:
            raise RuntimeError("the stream is iterated already")
        self._iterating = True
        ended = False
        try:
            while self._running:
                block = self.read()
                if block is None:
                    break
                yield block
            ended = True
        finally:
            # Left by break or an exception, an error of the stop would be lost
            # or would hide the exception.
            self._stop(quiet=not ended)

    def close(self) -> None:
        """Stops the stream (harmless when it is stopped already); from
        another thread, it ends the loop over the stream after the block in
        hand."""
        self._stop(quiet=False)

    def _stop(self, quiet: bool) -> None:
        with self._stop_lock:
            if not self._running:
                return
            self._running = False
        self._device._stream_ended(self)
        rc = L.lib().QVD_eStreamStop(self._handle)
        if not quiet:
            L.check(rc, "stream stop")

    def _forget(self) -> None:
        # The device is being closed, which stops the stream itself.
        self._running = False

    def __enter__(self) -> "Stream":
        return self

    def __exit__(self, exc_type: object, *exc: object) -> None:
        self._stop(quiet=exc_type is not None)

    def __del__(self) -> None:
        try:
            self._stop(quiet=True)
        except Exception:
            pass


def read_library_config(name: str) -> float:
    """A numeric library setting, such as ``QVD_STREAM_BUFFER_MAX_NUM_SCANS``."""
    value = ctypes.c_double(0)
    L.check(L.lib().QVD_ReadLibraryConfigS(name.encode(), ctypes.byref(value)),
            f"read library setting {name}")
    return value.value


def write_library_config(name: str, value: float) -> None:
    """Sets a numeric library setting for the whole process."""
    L.check(L.lib().QVD_WriteLibraryConfigS(name.encode(), float(value)),
            f"write library setting {name}")
