"""The library's result codes as Python exceptions and warnings."""

from __future__ import annotations

from typing import Optional


class Error(Exception):
    """A call of libQuvaneM failed.

    Attributes:
        code: the library's result code (for example 1230).
        name: the code's name (for example ``"QVDE_INVALID_NAME"``).
        text: the library's text for the code.
        what: what was being done (the call and its register names).
        address: the register address the device refused, when known.
    """

    def __init__(self, code: int, name: str, text: str, what: str = "",
                 address: Optional[int] = None) -> None:
        self.code = code
        self.name = name
        self.text = text
        self.what = what
        self.address = address
        message = f"{name} ({code}): {text}"
        if what:
            message = f"{what}: {message}"
        if address is not None:
            message += f" (register address {address})"
        super().__init__(message)

    def __reduce__(self):
        return (type(self), (self.code, self.name, self.text, self.what, self.address))


class DeviceWarning(UserWarning):
    """A call of libQuvaneM succeeded with a warning (result codes 200 to 399),
    for example a value rounded to what its register holds."""

    def __init__(self, code: int, name: str, text: str, what: str = "") -> None:
        self.code = code
        self.name = name
        self.text = text
        self.what = what
        message = f"{name} ({code}): {text}"
        super().__init__(f"{what}: {message}" if what else message)


class LibraryNotFound(OSError):
    """libQuvaneM could not be found or loaded (see ``QUVANEM_LIBRARY``)."""
