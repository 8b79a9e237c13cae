"""quvanem: Quvane N-series data-acquisition devices from Python, over the
libQuvaneM C library (through ctypes, so there is nothing to compile).

    import quvanem

    with quvanem.open() as dev:            # any device, any connection
        dev.write("DAC0", 2.5)
        print(dev.read("AIN0"))            # DAC0 is wired to AIN0 on the bench
        for block in dev.stream(["AIN0", "AIN1"], rate=1000, scans_per_read=500):
            print(block.data.mean(axis=0))  # numpy, scans x channels; NaN: skipped
            break

The library is found through QUVANEM_LIBRARY (its path), then the build tree
when run from a source checkout, then the system's library search.
Every failure of the library raises quvanem.Error, with its code, name and text.
"""

from .device import (SKIPPED_SCAN_PLACEHOLDER, ConnectionType, Device, DeviceInfo, DeviceType,
                     Stream, StreamBlock, list_devices, open, read_library_config,
                     write_library_config)
from .errors import DeviceWarning, Error, LibraryNotFound
from ._library import library_path

__all__ = [
    "ConnectionType", "Device", "DeviceInfo", "DeviceType", "DeviceWarning", "Error",
    "LibraryNotFound", "SKIPPED_SCAN_PLACEHOLDER", "Stream", "StreamBlock", "library_path",
    "list_devices", "open", "read_library_config", "write_library_config",
]

__version__ = "1.1.0"
