"""Finding and loading libQuvaneM, and the prototypes of the calls we use."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import sysconfig
import threading
import warnings
from pathlib import Path
from typing import List, Optional

from .errors import DeviceWarning, Error, LibraryNotFound

ENV_VAR = "QUVANEM_LIBRARY"
SONAME = "libQuvaneM.so.1"
_LINK_NAME = "libQuvaneM.so"

MAX_NAME_SIZE = 256
STRING_MAX_SIZE = 50
IPV4_STRING_SIZE = 16

_lib: Optional[ctypes.CDLL] = None
_lock = threading.Lock()

_c_int_p = ctypes.POINTER(ctypes.c_int)
_c_double_p = ctypes.POINTER(ctypes.c_double)
_c_char_pp = ctypes.POINTER(ctypes.c_char_p)

# name: (argument types); every call returns an int result code.
_PROTOTYPES = {
    "QVD_Open": [ctypes.c_int, ctypes.c_int, ctypes.c_char_p, _c_int_p],
    "QVD_Close": [ctypes.c_int],
    "QVD_GetHandleInfo": [ctypes.c_int, _c_int_p, _c_int_p, _c_int_p, _c_int_p, _c_int_p, _c_int_p],
    "QVD_ListAllExtended": [ctypes.c_int, ctypes.c_int, ctypes.c_int, _c_int_p, _c_int_p,
                            ctypes.c_int, _c_int_p, _c_int_p, _c_int_p, _c_int_p, _c_int_p,
                            ctypes.c_void_p],
    "QVD_read_by_name": [ctypes.c_int, ctypes.c_char_p, _c_double_p],
    "QVD_eWriteName": [ctypes.c_int, ctypes.c_char_p, ctypes.c_double],
    "QVD_multi_read_by_name": [ctypes.c_int, ctypes.c_int, _c_char_pp, _c_double_p, _c_int_p],
    "QVD_multi_write_by_name": [ctypes.c_int, ctypes.c_int, _c_char_pp, _c_double_p, _c_int_p],
    "QVD_eReadNameString": [ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p],
    "QVD_eWriteNameString": [ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p],
    "QVD_NameToAddress": [ctypes.c_char_p, _c_int_p, _c_int_p],
    "QVD_NamesToAddresses": [ctypes.c_int, _c_char_pp, _c_int_p, _c_int_p],
    "QVD_eStreamStart": [ctypes.c_int, ctypes.c_int, ctypes.c_int, _c_int_p, _c_double_p],
    "QVD_eStreamRead": [ctypes.c_int, _c_double_p, _c_int_p, _c_int_p],
    "QVD_eStreamStop": [ctypes.c_int],
    "QVD_ErrorToString": [ctypes.c_int, ctypes.c_char_p],
    "QVD_ErrorToName": [ctypes.c_int, ctypes.c_char_p],
    "QVD_NumberToIP": [ctypes.c_uint, ctypes.c_char_p],
    "QVD_ReadLibraryConfigS": [ctypes.c_char_p, _c_double_p],
    "QVD_WriteLibraryConfigS": [ctypes.c_char_p, ctypes.c_double],
}


# Calls a library older than the package may lack.
_OPTIONAL = {"QVD_ErrorToName"}


def _source_tree_candidates() -> List[Path]:
    # Run from a checkout (python/quvanem/ inside it): the default build's library.
    root = Path(__file__).resolve().parents[2]
    if not (root / "qvd" / "include" / "QuvaneM.h").is_file():
        return []
    return [root / "build" / "lib" / _LINK_NAME]


def _prefix_candidates() -> List[Path]:
    # An installed prefix: the one this package sits in (PREFIX/lib/python3*/...),
    # and Python's own.
    prefixes = []
    parts = Path(__file__).resolve().parts
    for i in range(len(parts) - 1, 0, -1):
        if parts[i] in ("lib", "lib64") and parts[i + 1].startswith("python"):
            prefixes.append(Path(*parts[:i]))
    prefixes += [Path(sys.prefix), Path(sys.base_prefix), Path("/usr/local")]
    multiarch = sysconfig.get_config_var("MULTIARCH")
    dirs = []
    for p in dict.fromkeys(prefixes):
        dirs += [p / "lib", p / "lib64"]
        if multiarch:
            dirs.append(p / "lib" / multiarch)
    return [d / name for d in dirs for name in (SONAME, _LINK_NAME)]


def _load() -> ctypes.CDLL:
    explicit = os.environ.get(ENV_VAR)
    if explicit:
        try:
            return ctypes.CDLL(explicit)
        except OSError as e:
            raise LibraryNotFound(f"{ENV_VAR}={explicit} cannot be loaded: {e}") from None
    tried = []
    for path in _source_tree_candidates():
        tried.append(str(path))
        if path.is_file():
            return ctypes.CDLL(str(path))
    # The loader's own search: LD_LIBRARY_PATH, the ld.so cache, /usr/lib.
    names = [SONAME]
    found = ctypes.util.find_library("QuvaneM")
    if found and found not in names:
        names.append(found)
    names.append(_LINK_NAME)  # an unversioned build's, on LD_LIBRARY_PATH
    for name in names:
        tried.append(name)
        try:
            return ctypes.CDLL(name)
        except OSError:
            pass
    for path in _prefix_candidates():
        tried.append(str(path))
        if path.is_file():
            return ctypes.CDLL(str(path))
    raise LibraryNotFound("libQuvaneM not found; tried " + ", ".join(tried) +
                          f". Set {ENV_VAR} to the library's path.")


def lib() -> ctypes.CDLL:
    """The loaded library, loaded at the first call."""
    global _lib
    if _lib is not None:
        return _lib
    with _lock:
        if _lib is None:
            loaded = _load()
            for name, argtypes in _PROTOTYPES.items():
                if name in _OPTIONAL and not hasattr(loaded, name):
                    continue
                fn = getattr(loaded, name)
                fn.argtypes = argtypes
                fn.restype = ctypes.c_int
            _lib = loaded
        return _lib


def library_path() -> str:
    """The path of the library in use."""
    return lib()._name


def error_name(code: int) -> str:
    buf = ctypes.create_string_buffer(MAX_NAME_SIZE)
    if hasattr(lib(), "QVD_ErrorToName"):
        lib().QVD_ErrorToName(code, buf)
    return buf.value.decode(errors="replace") or f"code {code}"


def error_text(code: int) -> str:
    buf = ctypes.create_string_buffer(MAX_NAME_SIZE)
    lib().QVD_ErrorToString(code, buf)
    return buf.value.decode(errors="replace")


def is_warning(code: int) -> bool:
    return 200 <= code < 400


def check(code: int, what: str, address: Optional[int] = None, stacklevel: int = 3) -> None:
    """Raises Error for an error code, warns for a warning, passes 0."""
    if code == 0:
        return
    if is_warning(code):
        warnings.warn(DeviceWarning(code, error_name(code), error_text(code), what),
                      stacklevel=stacklevel)
        return
    raise Error(code, error_name(code), error_text(code), what, address)
