"""brelk: Brelk USB interface chips from Python.

A pure-Python binding (ctypes) over libBrelkLib.so.1 and, for the simulated
bus (brelk.sim), libBrelkPlatform.so.1. Both are found through the normal
loader path; BRELK_LIBRARY and BRELK_PLATFORM_LIBRARY name the files instead
(a build tree, say).

    import brelk
    for location in brelk.devices():
        with brelk.open(location) as device:
            device.write(b"hello", timeout=1.0)
            print(device.read(64, timeout=1.0))

The library is loaded by the first call that needs it, on that thread: it then
lists the devices present, and delivers arrivals and removals (watch()) on that
thread's default GLib main context: run it with a GLib.MainLoop or GTK, with
brelk.iterate(), or from asyncio (next_event(), events(), attach_asyncio()).
"""

from __future__ import annotations

from . import _lib, sim
from ._aio import attach_asyncio, events, next_event
from ._device import Device, config_descriptor, open
from ._errors import BrelkError, ReadInterrupted, TransferTimeout
from ._hotplug import ARRIVED, REMOVED, Event, Watch, watch
from ._loop import iterate

__version__ = "1.0.0"

__all__ = [
    "ARRIVED",
    "REMOVED",
    "BrelkError",
    "Device",
    "Event",
    "ReadInterrupted",
    "TransferTimeout",
    "Watch",
    "attach_asyncio",
    "config_descriptor",
    "devices",
    "events",
    "iterate",
    "next_event",
    "open",
    "sim",
    "version",
    "watch",
]


def version() -> int:
    """The library's interface version (1)."""
    return int(_lib.lib().BrelkGetVersion())


def devices() -> list[int]:
    """The location IDs of the devices present, oldest arrival first."""
    return _lib.locations()
