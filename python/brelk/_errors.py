"""The exceptions of the binding."""

from __future__ import annotations

import errno
from typing import Optional


class BrelkError(OSError):
    """A call of the device library failed; the message says which and why.

    A subclass of OSError: ``errno`` is set where one fits (ENODEV for a device
    that is not present, EBADF for a closed Device, EBUSY, EIO, ...).
    """

    def __init__(self, code: int, message: str) -> None:
        super().__init__(code, message)

    def __str__(self) -> str:
        return str(self.strerror)


class TransferTimeout(BrelkError, TimeoutError):
    """A timed transfer ran out of time; also a TimeoutError.

    ``data`` holds the bytes a read did receive before the timeout (b"" when
    none; for a read_into, they are in the caller's buffer as well).
    ``transferred`` is their number for a read; for a write it is None, since
    the library does not report how much of a timed-out write the device took.
    """

    def __init__(self, message: str, data: bytes = b"", transferred: Optional[int] = None) -> None:
        super().__init__(errno.ETIMEDOUT, message)
        self.data = data
        self.transferred = transferred


class ReadInterrupted(KeyboardInterrupt):
    """Ctrl-C (SIGINT) ended a read; a KeyboardInterrupt.

    ``data`` holds the bytes that did arrive before it (b"" when none; for a
    read_into, they are in the caller's buffer as well), ``transferred`` their
    number.
    """

    def __init__(self, message: str, data: bytes = b"") -> None:
        super().__init__(message)
        self.data = data
        self.transferred = len(data)


def location_text(location: int) -> str:
    return f"0x{location:08x}"
