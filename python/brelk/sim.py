"""The simulated USB bus: plug, unplug and fault injection for tests.

Works when the platform runs the simulated bus, which it does when the
environment variable BRELK_SIM was set as it loaded (start the interpreter
with it, or set os.environ["BRELK_SIM"] before the first brelk call). Other
calls raise BrelkError (ENOTSUP). These calls do not load libBrelkLib, so a
test may plug devices and inject faults before the library first looks.

A device is described as ``model[@locationID][:key=value...]``: model
loopback, sourcesink or trio; keys vid, pid, speed (full, high, unlimited) and
the misbehaviour knobs config=none, iface=none, desc=short|long, stall=EP,
short=N, over=N, fifo=N. Arrivals and removals reach the library through its
run loop, as on real USB: iterate it (brelk.iterate(), a GLib.MainLoop, the
asyncio integration) to see them in brelk.devices() and watch() callbacks.
"""

from __future__ import annotations

import errno

from . import _lib
from ._device import check_location
from ._errors import BrelkError, location_text

__all__ = ["plug", "unplug", "fail", "active", "divergences"]


def active() -> bool:
    """True when the platform runs the simulated bus."""
    return _lib.sim_active()


def _platform():
    dll = _lib.platform()
    if not _lib.sim_active():
        raise BrelkError(errno.ENOTSUP, "the simulated bus is not active: start Python with "
                         "BRELK_SIM set (BRELK_SIM= for a bus with no device)")
    return dll


def _text(value: object, what: str) -> bytes:
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a str, not {type(value).__name__}")
    if "\0" in value:
        raise ValueError(f"{what} contains a NUL character")
    return value.encode("utf-8")


def _last_error(dll, otherwise: str) -> str:
    # The bus's message for this thread's last refused plug or fault (it
    # names the call and what it was given).
    return (dll.UsbSimLastError() or b"").decode("utf-8", "replace") or otherwise


def plug(description: str) -> int:
    """Plugs one simulated device (e.g. "loopback", "sourcesink:speed=high",
    "trio@0x81200000") and returns its location ID. Raises BrelkError
    (EINVAL) for a description the bus cannot read or a location in use,
    with the bus's reason in its message."""
    text = _text(description, "description")
    dll = _platform()
    location = dll.UsbSimPlug(text)
    if location == 0:
        raise BrelkError(errno.EINVAL, _last_error(dll, f"cannot plug {description!r}"))
    return location


def unplug(location: int) -> None:
    """Unplugs the simulated device at ``location``; transfers waiting on it
    end with an error. Raises BrelkError (ENODEV) when there is none."""
    location = check_location(location)
    if _platform().UsbSimUnplug(location) != 0:
        raise BrelkError(errno.ENODEV, f"no simulated device at {location_text(location)}")


def fail(operation: str, status: int, count: int = 1) -> None:
    """Makes the next ``count`` calls of the named platform operation (for
    example "USBDeviceOpen", "ReadPipeAsync", "IOServiceMatching") fail with
    ``status`` (a 32-bit IOReturn, e.g. 0xE00002BC); count 0 clears the fault.
    Raises BrelkError (EINVAL) for a name that is no operation of the
    platform that can fail."""
    name = _text(operation, "operation")
    if isinstance(status, bool) or not isinstance(status, int):
        raise TypeError("status must be an int")
    if not -0x80000000 <= status <= 0xFFFFFFFF:
        raise ValueError(f"status {status:#x} is not a 32-bit number")
    if status > 0x7FFFFFFF:
        status -= 0x100000000
    if isinstance(count, bool) or not isinstance(count, int) or not 0 <= count <= 0xFFFFFFFF:
        raise ValueError(f"count must be an int from 0 to 2**32-1, not {count!r}")
    dll = _platform()
    if dll.UsbSimFail(name, status, count) != 0:
        raise BrelkError(errno.EINVAL, _last_error(dll, f"cannot fail {operation!r}"))


def divergences(location: int) -> int:
    """How often the replayed device at ``location`` (replay:file=...) has
    departed from its recording so far; 0 for a device of another model.
    Raises BrelkError (ENODEV) when there is no device there."""
    location = check_location(location)
    count = _platform().UsbSimDivergences(location)
    if count < 0:
        raise BrelkError(errno.ENODEV, f"no simulated device at {location_text(location)}")
    return count
